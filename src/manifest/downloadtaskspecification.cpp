#include "downloadtaskspecification.h"

#include "shell/appglobals.h"
#include "shell/inputlimits.h"
#include "shell/tlssettings.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {
constexpr int maxRetries = 4;    // after the first attempt: five attempts in all
constexpr int maxIdlePolls = 15; // the 16th poll without data abandons the attempt
constexpr qint64 chunkSize = 4096;
// The chunks found buffered in one go are written to the file together: one
// system call per 4 KiB chunk cost a quarter of a fast transfer's time.
constexpr qint64 gatherSize = 64 * chunkSize;
qint64 s_LowSpeedBytesPerSecond = InputLimits::lowSpeedBytesPerSecond;
int s_LowSpeedWindowPolls = InputLimits::lowSpeedWindowPolls;
} // namespace

void DownloadTaskSpecification::setLowSpeedLimit(qint64 bytesPerSecond, int polls)
{
    s_LowSpeedBytesPerSecond = bytesPerSecond;
    s_LowSpeedWindowPolls = polls;
}

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager,
                                                     const QString &fileName, int version,
                                                     const QString &localPath, qint64 expectedSize,
                                                     QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Manager(manager)
    , m_Reply(nullptr)
    , m_IdlePolls(0)
    , m_FileName(fileName)
    , m_Version(version)
    , m_File(localPath)
    , m_Retries(0)
    , m_LastPolled(0)
    , m_ExpectedSize(expectedSize)
    , m_InitialExpectedSize(expectedSize)
    , m_Received(0)
    , m_SizeLimit(expectedSize)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
    }
    // A task discarded in the middle of a transfer must not leave a partial
    // file behind that a later session could mistake for a complete one. A
    // resumable one is only ever taken after a digest check, so its partial
    // file stays for a later session to continue.
    if (m_File.isOpen()) {
        m_File.close();
        if (!m_Resumable)
            m_File.remove();
    }
}

QUrl DownloadTaskSpecification::downloadUrl() const
{
    return QUrl(AppGlobals::channelBaseUrl() + QString::number(m_Version) + QLatin1Char('/') +
                    m_FileName,
                QUrl::TolerantMode);
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_FileName;
    emit message(QStringLiteral("Downloading %1").arg(m_FileName));
    m_TaskState = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    m_Offset = 0;
    m_AnswerTaken = false;
    m_RangeAccepted = false;
    // Unbuffered, so that a full disk shows up as a failed write of this
    // attempt instead of being lost in a buffer flushed on close.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    const bool resume = m_Resumable && !m_RangesRefused;
    if (!m_File.open(mode | (resume ? QIODevice::Append : QIODevice::Truncate))) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    if (resume) {
        m_Offset = m_File.size();
        // A partial file as long as the planned file (or the limit) has no
        // rest to ask for: it is whole and failed its check, or it is wrong.
        const qint64 bound = m_InitialExpectedSize >= 0 ? m_InitialExpectedSize : m_SizeLimit;
        if (bound >= 0 && m_Offset >= bound) {
            if (!m_File.resize(0)) {
                downloadError(m_File.errorString());
                return;
            }
            m_Offset = 0;
        }
    }
    const QUrl url = downloadUrl();
    QNetworkRequest request(url);
    if (m_Offset > 0) {
        qDebug() << "Requesting download of" << url << "from byte" << m_Offset;
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_Offset) + '-');
    } else {
        qDebug() << "Requesting download of" << url;
    }
    m_Reply = m_Manager ? m_Manager->get(request) : nullptr;
    if (!m_Reply) {
        m_File.close();
        if (!m_Resumable)
            m_File.remove();
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }
    if (!m_Reply->isRunning()) {
        downloadError(m_Reply->errorString());
        return;
    }
    connect(m_Reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(onDownloadProgress(qint64, qint64)));
    connect(m_Reply, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
    connect(m_Reply, SIGNAL(finished()), this, SLOT(onDownloadFinished()));
    connect(m_Reply, SIGNAL(metaDataChanged()), this, SLOT(onMetaDataChanged()));
    // Qt fails the reply after this; the message says why, the attempt
    // fails (and is retried) like any network error.
    connect(m_Reply, &QNetworkReply::sslErrors, this, [this, url](const QList<QSslError> &errors) {
        emit message(TlsSettings::describeFailure(url.toString(), errors));
    });
}

void DownloadTaskSpecification::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesReceived)
    // The length of a range answer is that of the rest of the file.
    if (bytesTotal > 0 && m_ExpectedSize == -1)
        m_ExpectedSize = m_Offset + bytesTotal;
}

bool DownloadTaskSpecification::exceedsSizeLimit(qint64 bytes)
{
    if (m_SizeLimit < 0 || bytes <= m_SizeLimit)
        return false;
    downloadError(QStringLiteral("%1 is larger than %2 bytes").arg(m_FileName).arg(m_SizeLimit));
    return true;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    takeAnswer();
}

bool DownloadTaskSpecification::takeAnswer()
{
    if (!m_Reply || m_AnswerTaken)
        return true;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return true;
    m_AnswerTaken = true;
    bool ok = false;
    const int code = status.toInt(&ok);
    if (ok && m_Offset > 0 && !takeRangeAnswer(code))
        return false;
    if (ok && (code == 200 || (code == 206 && m_RangeAccepted))) {
        // A length announced beyond the limit would only be cut off later.
        const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
        return !(length.isValid() && exceedsSizeLimit(m_Offset + length.toLongLong()));
    }
    downloadError(QStringLiteral("%1 returned %2").arg(m_FileName).arg(ok ? code : 0));
    return false;
}

bool DownloadTaskSpecification::takeRangeAnswer(int code)
{
    switch (code) {
    case 200:
        // The server ignores ranges and sends the whole file.
        if (!m_File.resize(0)) {
            downloadError(m_File.errorString());
            return false;
        }
        emit message(QStringLiteral("%1 returned the whole file; downloading it from the start")
                         .arg(m_FileName));
        m_Offset = 0;
        return true;
    case 206: {
        QString range;
        if (!isRestOfFile(&range)) {
            startOverWhole(QStringLiteral("%1 returned bytes %2 for bytes from %3; downloading "
                                          "it whole")
                               .arg(m_FileName, range, QString::number(m_Offset)));
            return false;
        }
        m_RangeAccepted = true;
        emit message(QStringLiteral("Resuming %1 from byte %2").arg(m_FileName).arg(m_Offset));
        if (m_ExpectedSize > 0)
            setProgress(qMin(1.0, qreal(m_Offset) / qreal(m_ExpectedSize)));
        return true;
    }
    case 416:
        // The file on the server is no longer than the partial one, which
        // therefore is not a part of it.
        startOverWhole(QStringLiteral("%1 returned 416 for bytes from %2; downloading it whole")
                           .arg(m_FileName)
                           .arg(m_Offset));
        return false;
    default:
        // Any other status fails the attempt as usual; the partial file stays
        // for the next one.
        return true;
    }
}

bool DownloadTaskSpecification::continuesAt(const QByteArray &contentRange, qint64 contentLength,
                                            qint64 offset, qint64 plannedSize)
{
    // A multipart answer has no Content-Range of its own and is refused too.
    static const QRegularExpression pattern(
        QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(contentRange));
    if (!match.hasMatch())
        return false;
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    const bool totalKnown = match.captured(3) != QLatin1String("*");
    const qint64 total = totalKnown ? match.captured(3).toLongLong() : -1;
    if (first != offset || last < first)
        return false;
    if (totalKnown && (last >= total || (plannedSize >= 0 && total != plannedSize)))
        return false;
    if (plannedSize >= 0 && last >= plannedSize)
        return false;
    return contentLength < 0 || contentLength == last - first + 1;
}

bool DownloadTaskSpecification::isRestOfFile(QString *range) const
{
    const QByteArray header = m_Reply->rawHeader("Content-Range");
    *range = QLatin1Char('"') + InputLimits::forLog(QString::fromLatin1(header)) + QLatin1Char('"');
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    return continuesAt(header, length.isValid() ? length.toLongLong() : -1, m_Offset,
                       m_InitialExpectedSize);
}

void DownloadTaskSpecification::startOverWhole(const QString &text)
{
    // Not a failed attempt: the server answered, only not the question. It
    // is asked plainly from now on, so this happens once per run.
    m_RangesRefused = true;
    abortTransfer();
    m_File.remove();
    emit message(text);
    startDownload();
}

void DownloadTaskSpecification::onReadyRead()
{
    readReplyData();
}

bool DownloadTaskSpecification::readReplyData()
{
    // The reply is read in chunks of at most 4096 bytes; the file receives
    // them whenever the gathering buffer is full and before returning, so a
    // write error still ends the attempt within this call, and the counters
    // and progress only ever count bytes that are on disk.
    if (!takeAnswer())
        return false;
    qint64 gathered = 0;
    while (m_Reply) {
        m_IdlePolls = 0;
        const qint64 available = m_Reply->bytesAvailable();
        if (available <= 0)
            break;
        if (gathered + chunkSize > gatherSize) {
            if (!writeGathered(gathered))
                return false;
            gathered = 0;
        }
        if (m_Gathered.size() < gatherSize)
            m_Gathered.resize(int(gatherSize));
        const qint64 n = m_Reply->read(m_Gathered.data() + gathered, qMin(chunkSize, available));
        if (n == 0)
            break;
        if (n < 0) {
            downloadError(m_Reply->errorString());
            return false;
        }
        gathered += n;
    }
    return writeGathered(gathered);
}

bool DownloadTaskSpecification::writeGathered(qint64 n)
{
    if (n == 0)
        return true;
    // Bytes go after a partial file only once the answer was found to
    // continue it exactly.
    if (m_Offset > 0 && !m_RangeAccepted) {
        downloadError(QStringLiteral("%1 sent data before its status").arg(m_FileName));
        return false;
    }
    if (exceedsSizeLimit(m_Offset + m_Received + n))
        return false;
    const qint64 written = m_File.write(m_Gathered.constData(), n);
    if (written < 0) {
        downloadError(m_File.errorString());
        return false;
    }
    if (written != n) {
        downloadError(
            QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                .arg(m_File.fileName())
                .arg(n)
                .arg(written));
        return false;
    }
    m_Received += n;
    if (m_ExpectedSize > 0)
        setProgress(qMin(1.0, qreal(m_Offset + m_Received) / qreal(m_ExpectedSize)));
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        downloadError(m_Reply->errorString());
        return;
    }
    // Only a 200 answer, or a 206 that continues the partial file, is the
    // file; metaDataChanged normally catches any other status first, this
    // keeps one that slipped past from counting as a complete download.
    if (!takeAnswer())
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200 && !(status.toInt() == 206 && m_RangeAccepted)) {
        downloadError(QStringLiteral("%1 returned %2").arg(m_FileName).arg(status.toInt()));
        return;
    }
    if (!readReplyData())
        return;
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    m_Gathered.clear();
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_FileName << m_File.fileName() << m_File.isOpen()
             << m_File.exists();
    emit message(QStringLiteral("Downloading %1 finished").arg(m_FileName));
    setFinished();
}

bool DownloadTaskSpecification::downloadError(const QString &text)
{
    abortTransfer();
    emit message(text);
    if (m_Retries++ < maxRetries) {
        startDownload();
        return true;
    }
    emit message(QStringLiteral("Unable to download %1").arg(m_FileName));
    m_File.remove();
    setFailed();
    return false;
}

void DownloadTaskSpecification::abortTransfer()
{
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_IdlePolls = 0;
    if (m_File.isOpen()) {
        m_File.close();
        if (!m_Resumable)
            m_File.remove();
    }
    m_Offset = 0;
    m_AnswerTaken = false;
    m_RangeAccepted = false;
    m_Gathered.clear();
    m_LastPolled = 0;
    m_WindowPolls = 0;
    m_WindowStart = 0;
    m_ExpectedSize = m_InitialExpectedSize;
    m_Received = 0;
    setProgress(0);
}

void DownloadTaskSpecification::reset()
{
    abortTransfer();
    m_Retries = 0;
    m_RangesRefused = false;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal,
                                                  quint64 &bytesSinceLastPoll, bool &downloading)
{
    bytesDone = quint64(m_Offset + m_Received);
    bytesTotal = m_ExpectedSize < 0 ? 0 : quint64(m_ExpectedSize);
    bytesSinceLastPoll = quint64(m_Received - m_LastPolled);
    m_LastPolled = m_Received;
    if (m_TaskState != TASK_RUNNING || !m_Reply)
        return;
    if (m_IdlePolls++ >= maxIdlePolls) {
        downloadError(QStringLiteral("file %1 timed out").arg(m_FileName));
        return;
    }
    // A server that trickles a byte now and then keeps the idle count at
    // zero for ever; the average over a window of polls catches it.
    if (++m_WindowPolls >= s_LowSpeedWindowPolls) {
        const qint64 received = m_Received - m_WindowStart;
        if (received < s_LowSpeedBytesPerSecond * m_WindowPolls) {
            downloadError(QStringLiteral("file %1 too slow: %2 bytes in %3 s")
                              .arg(m_FileName)
                              .arg(received)
                              .arg(m_WindowPolls));
            return;
        }
        m_WindowPolls = 0;
        m_WindowStart = m_Received;
    }
    downloading = true;
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_TaskState == TASK_RUNNING) {
        abortTransfer();
        setCanceled();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other)
    if (m_Reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_FileName));
        abortTransfer();
    }
    setFailed();
}
