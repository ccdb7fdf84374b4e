#include "disksync.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool flush(const QString &path, int flags)
{
    const QByteArray name = QFile::encodeName(path);
    int descriptor = -1;
    do {
        descriptor = ::open(name.constData(), flags | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return false;
    const bool flushed = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return flushed;
}

} // namespace

namespace DiskSync {

bool flushFile(const QString &path)
{
    return flush(path, O_RDONLY);
}

bool flushDirectory(const QString &path)
{
    return flush(path, O_RDONLY | O_DIRECTORY);
}

bool flushDirectoryOf(const QString &filePath)
{
    return flushDirectory(QFileInfo(filePath).absolutePath());
}

} // namespace DiskSync
