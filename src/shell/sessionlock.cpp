#include "sessionlock.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Lock
{
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// The locks of this process, by the directory's identity, so that two
// spellings of one directory are one lock. Main thread only.
QList<Lock> &heldLocks()
{
    static QList<Lock> locks;
    return locks;
}

// Descriptors the parent handed over and that no acquire() has claimed yet.
QList<Lock> &handedOver()
{
    static QList<Lock> locks;
    return locks;
}

QList<int> &handOverCopies()
{
    static QList<int> fds;
    return fds;
}

bool identify(int fd, Lock *lock)
{
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    lock->fd = fd;
    lock->device = info.st_dev;
    lock->inode = info.st_ino;
    return true;
}

bool sameDirectory(const Lock &a, const Lock &b)
{
    return a.device == b.device && a.inode == b.inode;
}

const char variableName[] = "QVX_SESSION_LOCK_FDS";

} // namespace

namespace SessionLock {

Result acquire(const QString &dir)
{
    const QByteArray path = QFile::encodeName(QDir(dir).absolutePath());
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Lock wanted;
    if (fd < 0 || !identify(fd, &wanted)) {
        qDebug() << "SessionLock: cannot open" << dir << strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return Result::Failed;
    }
    for (const Lock &held : qAsConst(heldLocks())) {
        if (sameDirectory(held, wanted)) {
            ::close(fd);
            return Result::Held;
        }
    }
    QList<Lock> &inherited = handedOver();
    for (int i = 0; i < inherited.size(); ++i) {
        if (!sameDirectory(inherited.at(i), wanted))
            continue;
        // The inherited descriptor shares the parent's lock; taking it again
        // through that descriptor succeeds, and confirms it really is held.
        const Lock adopted = inherited.takeAt(i);
        if (::flock(adopted.fd, LOCK_EX | LOCK_NB) == 0) {
            ::close(fd);
            heldLocks().append(adopted);
            qDebug() << "SessionLock: took over the lock of" << dir;
            return Result::Held;
        }
        ::close(adopted.fd);
        break;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            qDebug() << "SessionLock: held by another process:" << dir;
            return Result::HeldByPeer;
        }
        qDebug() << "SessionLock: cannot lock" << dir << strerror(error);
        return Result::Failed;
    }
    heldLocks().append(wanted);
    qDebug() << "SessionLock: locked" << dir;
    return Result::Held;
}

bool isHeld(const QString &dir)
{
    struct stat info;
    if (::stat(QFile::encodeName(dir).constData(), &info) != 0)
        return false;
    for (const Lock &held : qAsConst(heldLocks())) {
        if (held.device == info.st_dev && held.inode == info.st_ino)
            return true;
    }
    return false;
}

QString handOverVariable()
{
    return QLatin1String(variableName);
}

QByteArray prepareHandOver()
{
    handOverDone();
    QByteArrayList numbers;
    for (const Lock &held : qAsConst(heldLocks())) {
        // dup() shares the open file description, and so the lock, and does
        // not copy close-on-exec: only this copy reaches the next program.
        const int copy = ::dup(held.fd);
        if (copy < 0)
            continue;
        handOverCopies().append(copy);
        numbers.append(QByteArray::number(copy));
    }
    return numbers.join(',');
}

void handOverDone()
{
    for (int fd : qAsConst(handOverCopies()))
        ::close(fd);
    handOverCopies().clear();
}

void adoptHandedOver()
{
    const QByteArray value = qgetenv(variableName);
    qunsetenv(variableName);
    for (const QByteArray &number : value.split(',')) {
        bool ok = false;
        const int fd = number.toInt(&ok);
        Lock lock;
        // Only a directory descriptor can carry a lock of ours; anything else
        // under that number is not touched.
        if (!ok || fd < 3 || !identify(fd, &lock))
            continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        handedOver().append(lock);
    }
}

} // namespace SessionLock
