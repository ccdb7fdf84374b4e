#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// One HTTP GET on a thread of its own, for small answers (the version message).
// Start it with start() after connecting download_available; it emits exactly
// one download_available, with the whole body, or an empty array when the
// request failed, then ends its thread and deletes itself. It never retries
// and does not look at the status code. A body (or announced length) beyond
// the size limit, or an answer that has not ended within the time limit,
// counts as a failed request.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    explicit HTTPDownloader(const QNetworkRequest &request);
    ~HTTPDownloader() override;

    // Defaults: InputLimits::versionMessageSize and versionQueryTimeoutMs.
    // Call before start().
    void setLimits(qint64 maxBytes, int timeoutMs);

signals:
    void download_available(QByteArray data);

public slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

    QNetworkRequest m_Request;
    qint64 m_MaxBytes;
    int m_TimeoutMs;

private:
    Q_DISABLE_COPY(HTTPDownloader)
};
