/*
 * Wraps fsync(2) for single files and directories, and for many paths at once. Each path is
 * encoded to file-system bytes, opened read-only (with O_DIRECTORY for a directory), flushed and
 * closed. flushAll first asks Linux to start write-back of every file. It then hands out indexes
 * through an atomic counter to a few threads and reports the paths whose open or flush failed.
 */
#include "disksync.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int openForFlush(const QByteArray &name, int flags)
{
    int descriptor = -1;
    do {
        // Retries an open that a signal interrupted (EINTR). O_CLOEXEC keeps the descriptor out of
        // any program this process executes meanwhile.
        descriptor = ::open(name.constData(), flags | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool flushName(const QByteArray &name, int flags)
{
    const int descriptor = openForFlush(name, flags);
    if (descriptor < 0)
        return false;
    const bool flushed = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return flushed;
}

bool flush(const QString &path, int flags)
{
    return flushName(QFile::encodeName(path), flags);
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

QStringList flushAll(const QStringList &paths, bool directories, int threads)
{
    const int flags = directories ? (O_RDONLY | O_DIRECTORY) : O_RDONLY;
    std::vector<QByteArray> names;
    names.reserve(std::size_t(paths.size()));
    for (const QString &path : paths)
        names.push_back(QFile::encodeName(path));
#ifdef __linux__
    // Start the write-back of every file before waiting for any: the device
    // then sees all the data at once instead of one file per flush. Only a
    // hint; the fsync below is what counts.
    if (!directories) {
        for (const QByteArray &name : names) {
            const int descriptor = openForFlush(name, flags);
            if (descriptor < 0)
                continue;
            ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(descriptor);
        }
    }
#endif
    std::vector<char> flushed(names.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // Each thread claims the next unused index from the shared counter, so every path is
        // flushed exactly once. A thread writes only its own slot of flushed, and the slots are
        // read after all joins.
        for (std::size_t i = next++; i < names.size(); i = next++)
            flushed[i] = flushName(names[i], flags) ? 1 : 0;
    };
    // The calling thread is one of the workers. With threads 8 and 3 paths, count is 3 and two
    // extra threads start. A threads value below 1 counts as 1, and an empty list starts no
    // thread.
    const std::size_t count =
        std::min<std::size_t>(std::size_t(std::max(1, threads)), names.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < count; ++i)
        workers.emplace_back(work);
    work();
    for (std::thread &worker : workers)
        worker.join();
    QStringList failed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!flushed[i])
            failed.append(paths[int(i)]);
    }
    return failed;
}

} // namespace DiskSync
