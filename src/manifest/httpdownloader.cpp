#include "httpdownloader.h"

#include "shell/inputlimits.h"
#include "shell/tlssettings.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request)
    : QThread(nullptr)
    , m_Request(request)
    , m_MaxBytes(InputLimits::versionMessageSize)
    , m_TimeoutMs(InputLimits::versionQueryTimeoutMs)
{
    // Deleting a QThread object from inside its own run() races with the
    // thread's shutdown; QThread handles a deletion queued by finished().
    connect(this, SIGNAL(finished()), this, SLOT(deleteLater()));
}

HTTPDownloader::~HTTPDownloader() = default;

void HTTPDownloader::setLimits(qint64 maxBytes, int timeoutMs)
{
    m_MaxBytes = maxBytes;
    m_TimeoutMs = timeoutMs;
}

void HTTPDownloader::run()
{
    auto *manager = new QNetworkAccessManager;
    // Direct: the reply is read on the thread that owns it; receivers of
    // download_available still get the data queued into their own thread.
    connect(manager, SIGNAL(finished(QNetworkReply *)), this,
            SLOT(on_downloadFinished(QNetworkReply *)), Qt::DirectConnection);
    QNetworkReply *reply = manager->get(m_Request);
    connect(
        reply, &QNetworkReply::sslErrors, reply,
        [reply](const QList<QSslError> &errors) {
            qDebug() << "HTTPDownloader:"
                     << TlsSettings::describeFailure(reply->url().toString(), errors);
        },
        Qt::DirectConnection);
    // The reply buffers the whole body: it is aborted (and so fails) once it
    // holds more than a version message can be, or once the server has taken
    // too long. Both run on this thread, where the reply lives.
    const qint64 maxBytes = m_MaxBytes;
    connect(
        reply, &QNetworkReply::downloadProgress, reply,
        [reply, maxBytes](qint64 received, qint64 total) {
            if (received > maxBytes || total > maxBytes) {
                qDebug() << "HTTPDownloader: answer larger than" << maxBytes << "bytes";
                reply->abort();
            }
        },
        Qt::DirectConnection);
    QTimer::singleShot(m_TimeoutMs, reply, [reply]() {
        qDebug() << "HTTPDownloader: no complete answer in time";
        reply->abort();
    });
    exec();
    delete manager;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    // The whole body may arrive before any progress was reported.
    if (data.size() > m_MaxBytes) {
        qDebug() << "HTTPDownloader: answer of" << data.size() << "bytes is too large";
        data.clear();
    }
    emit download_available(data);
    reply->deleteLater();
    quit();
}
