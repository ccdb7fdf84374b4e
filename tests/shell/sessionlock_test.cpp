// The installation lock against another process: util-linux flock(1) takes
// the same kind of lock as a second updater would, and sees ours.
#include "shell/sessionlock.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

constexpr int busy = 75;

// flock(1)'s exit status for a non-waiting lock of dir: 0 when it got it.
int otherProcessLocks(const QString &dir)
{
    return QProcess::execute(QStringLiteral("flock"),
                             {QStringLiteral("-n"), QStringLiteral("-E"), QString::number(busy),
                              dir, QStringLiteral("true")});
}

TEST(SessionLockTest, OtherProcessesAreRefusedWhileTheDirectoryIsHeld)
{
    QTemporaryDir installation;
    QTemporaryDir other;
    ASSERT_TRUE(installation.isValid() && other.isValid());
    if (otherProcessLocks(installation.path()) != 0)
        GTEST_SKIP() << "flock(1) from util-linux is not usable here";

    ASSERT_EQ(SessionLock::acquire(installation.path()), SessionLock::Result::Held);
    EXPECT_TRUE(SessionLock::isHeld(installation.path()));
    // Another spelling of the same directory is the same lock.
    EXPECT_EQ(SessionLock::acquire(installation.path() + QStringLiteral("/.")),
              SessionLock::Result::Held);
    EXPECT_EQ(otherProcessLocks(installation.path()), busy);
    // Another installation stays free.
    EXPECT_FALSE(SessionLock::isHeld(other.path()));
    EXPECT_EQ(otherProcessLocks(other.path()), 0);
    EXPECT_EQ(SessionLock::acquire(installation.path() + QStringLiteral("/missing")),
              SessionLock::Result::Failed);
}

TEST(SessionLockTest, DirectoryHeldByAnotherProcessIsReported)
{
    QTemporaryDir installation;
    ASSERT_TRUE(installation.isValid());
    QProcess holder;
    holder.start(QStringLiteral("flock"), {QStringLiteral("-n"), installation.path(),
                                           QStringLiteral("sleep"), QStringLiteral("2")});
    ASSERT_TRUE(holder.waitForStarted());
    QThread::msleep(300);
    if (holder.state() != QProcess::Running)
        GTEST_SKIP() << "flock(1) from util-linux is not usable here";
    EXPECT_EQ(SessionLock::acquire(installation.path()), SessionLock::Result::HeldByPeer);
    EXPECT_FALSE(SessionLock::isHeld(installation.path()));
    // Its end frees the directory.
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(SessionLock::acquire(installation.path()), SessionLock::Result::Held);
}

} // namespace
