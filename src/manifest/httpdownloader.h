#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// One HTTP GET on a thread of its own, for small answers (the version message).
// Start it with start() after connecting download_available; it emits exactly
// one download_available, with the whole body, or an empty array when the
// request failed, then ends its thread and deletes itself. It never retries.
// A body (or announced length) beyond the size limit, or an answer that has
// not ended within the time limit, counts as a failed request. Before the
// empty array of a failed request comes download_failed, saying what
// happened in one line: refused, host not found, timed out, an HTTP status,
// too large.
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
    void download_failed(QString reason);

public slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

    // Why reply failed, for download_failed.
    QString failureReason(QNetworkReply *reply) const;

    QNetworkRequest m_Request;
    qint64 m_MaxBytes;
    int m_TimeoutMs;
    // Set on the downloader's own thread when it aborts the reply itself.
    bool m_TimedOut = false;
    bool m_TooLarge = false;
    // The refused certificate's reasons, for the failure's text (the
    // reply itself only says that the handshake failed).
    QString m_TlsFailure;

private:
    Q_DISABLE_COPY(HTTPDownloader)
};
