/*
 * Runs tasks to their end and prepares input files for the install tests. TaskRun attaches signal
 * spies to a task, then spins the event loop until the task reports finished or canceled, so a
 * test can read back every message and error in order. The free functions write the inputs to
 * disk: writeFile creates parent directories and can set a mode, and sha512Hex, package and gzip
 * produce a digest and packed forms of given bytes. package and gzip return an empty array on
 * failure.
 */
#include "installtesthelpers.h"
#include "testwait.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/gen/packagewriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <zlib.h>

namespace InstallTest {

// The spies connect here, so a TaskRun must exist before execute() is called, or signals emitted
// during execute() itself would be missed.
TaskRun::TaskRun(TaskSpecification *t)
    : task(t)
    , messages(t, SIGNAL(message(QString)))
    , errors(t, SIGNAL(error(QString)))
    , finished(t, SIGNAL(finished(TaskSpecification *)))
    , canceled(t, SIGNAL(canceled(TaskSpecification *)))
{
}

bool TaskRun::run(int timeoutMs)
{
    task->execute();
    return waitForEnd(timeoutMs);
}

// Returns false when neither finished nor canceled arrived within timeoutMs; qWaitFor keeps
// processing events meanwhile, which lets queued signals from the task reach the spies.
bool TaskRun::waitForEnd(int timeoutMs)
{
    const bool ended =
        QTest::qWaitFor([this] { return !finished.isEmpty() || !canceled.isEmpty(); }, timeoutMs);
    // Late signals already queued (and deleteLater of children) arrive now.
    drainEvents();
    return ended;
}

QStringList TaskRun::messageTexts() const
{
    QStringList texts;
    // One text per emission, in the order the signals were emitted.
    for (const QList<QVariant> &args : messages)
        texts << args.value(0).toString();
    return texts;
}

QStringList TaskRun::errorTexts() const
{
    QStringList texts;
    for (const QList<QVariant> &args : errors)
        texts << args.value(0).toString();
    return texts;
}

bool writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions mode)
{
    // mkpath creates any missing parent directories, so tests can write nested paths such as
    // lib/libqvx.so.1 directly.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    // An empty Permissions value keeps the mode the file was created with; otherwise the result is
    // that of setPermissions.
    return mode == QFileDevice::Permissions() || QFile::setPermissions(path, mode);
}

QString sha512Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

QByteArray package(const QByteArray &content)
{
    qvpatch::ByteSink sink;
    if (!qvpatch::writePlainPackage(reinterpret_cast<const uint8_t *>(content.constData()),
                                    std::size_t(content.size()), &sink))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(sink.data()), int(sink.length()));
}

QByteArray gzip(const QByteArray &content)
{
    z_stream stream{};
    // 15 + 16 selects a gzip header and trailer instead of a zlib wrapper; 6 is the compression
    // level.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound plus a margin holds the whole output, so one deflate call with Z_FINISH must
    // end the stream; any other result yields an empty array.
    QByteArray out(int(deflateBound(&stream, uLong(content.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.constData()));
    stream.avail_in = uInt(content.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

} // namespace InstallTest
