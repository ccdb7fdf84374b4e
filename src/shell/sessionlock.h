#pragma once

#include <QString>
#include <QStringList>

// One session per installation: an exclusive lock on the installation
// directory and on the session's temporary directory, held from before the
// updater touches anything until the process ends.
//
// The lock is flock(2) on the directory itself. Nothing is created in the
// installation, and nothing stale can outlive an updater: the kernel drops
// the lock with the last descriptor of the process, however it ends (a
// SIGKILL included). The local socket of the single-instance checker cannot
// do this: a failed listen (a stale socket, a race of two starts) used to let
// a second session run beside the first.
//
// Step one hands its locks to the updater of step two that it starts: the
// descriptors are inherited (their numbers travel in an environment variable),
// and an inherited descriptor shares the lock, so the installation is never
// free between the two steps. Nothing else the updater starts inherits them.
namespace SessionLock {

enum class Result
{
    Held,       // this process holds the lock (now, or it already did)
    HeldByPeer, // another process holds it: another session works there
    Failed,     // the directory cannot be opened (missing, no permission)
};

// Takes the lock of dir without waiting. A lock handed over by the process
// that started this one is taken over instead when it names the same
// directory. Locks are held until the process ends.
Result acquire(const QString &dir);

// True when this process holds the lock of dir.
bool isHeld(const QString &dir);

// The environment entry that hands every lock held to a process started
// next; the descriptors stay inheritable until handOverDone().
QString handOverVariable();
QByteArray prepareHandOver();
void handOverDone();

// Reads the locks handed over by the parent (and removes the variable, so
// that the programs this updater starts do not see it). Call once, early.
void adoptHandedOver();

} // namespace SessionLock
