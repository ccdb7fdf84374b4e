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
        [this, reply](const QList<QSslError> &errors) {
            m_TlsFailure = TlsSettings::describeFailure(reply->url().toString(), errors);
            qDebug() << "HTTPDownloader:" << m_TlsFailure;
        },
        Qt::DirectConnection);
    // The reply buffers the whole body: it is aborted (and so fails) once it
    // holds more than a version message can be, or once the server has taken
    // too long. Both run on this thread, where the reply lives.
    const qint64 maxBytes = m_MaxBytes;
    connect(
        reply, &QNetworkReply::downloadProgress, reply,
        [this, reply, maxBytes](qint64 received, qint64 total) {
            if (received > maxBytes || total > maxBytes) {
                qDebug() << "HTTPDownloader: answer larger than" << maxBytes << "bytes";
                m_TooLarge = true;
                reply->abort();
            }
        },
        Qt::DirectConnection);
    QTimer::singleShot(m_TimeoutMs, reply, [this, reply]() {
        qDebug() << "HTTPDownloader: no complete answer in time";
        m_TimedOut = true;
        reply->abort();
    });
    exec();
    delete manager;
}

QString HTTPDownloader::failureReason(QNetworkReply *reply) const
{
    const QString url = m_Request.url().toDisplayString();
    if (m_TooLarge)
        return QStringLiteral("The answer of %1 is larger than %2 bytes").arg(url).arg(m_MaxBytes);
    if (m_TimedOut) {
        return QStringLiteral("%1 did not answer within %2 s")
            .arg(url)
            .arg(double(m_TimeoutMs) / 1000.0);
    }
    if (!m_TlsFailure.isEmpty())
        return m_TlsFailure;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        return QStringLiteral("%1 answered HTTP %2 %3")
            .arg(url)
            .arg(status.toInt())
            .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
            .trimmed();
    }
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("%1 refused the connection").arg(url);
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("The host of %1 was not found").arg(url);
    case QNetworkReply::TimeoutError:
        return QStringLiteral("The connection to %1 timed out").arg(url);
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("%1 closed the connection before answering").arg(url);
    default:
        return QStringLiteral("%1 failed: %2").arg(url, reply->errorString());
    }
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    QString reason;
    // The whole body may arrive before any progress was reported.
    if (data.size() > m_MaxBytes) {
        qDebug() << "HTTPDownloader: answer of" << data.size() << "bytes is too large";
        data.clear();
        reason = QStringLiteral("The answer of %1 is larger than %2 bytes")
                     .arg(m_Request.url().toDisplayString())
                     .arg(m_MaxBytes);
    } else if (reply->error() != QNetworkReply::NoError) {
        reason = failureReason(reply);
    }
    if (!reason.isEmpty()) {
        qDebug() << "HTTPDownloader:" << reason;
        emit download_failed(reason);
    }
    emit download_available(data);
    reply->deleteLater();
    quit();
}
