/*
 * Tests that ProcessTools starts shell scripts from a given directory: the client run script in an
 * installation, and the updater with its arguments. Each script writes its working directory and
 * arguments to a trace file, which waitForFile polls for because the scripts run detached from the
 * test. The last test captures Qt messages through a temporary handler to check that a missing
 * updater is reported and nothing is started.
 */
#include "shell/processtools.h"

#include "qtprinters.h"
#include "testsandbox.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Waits for a detached process to leave its trace. The scripts write their
// trace aside and rename it, so a trace that exists is whole.
bool waitForFile(const QString &path, int timeoutMs = 10000)
{
    // Checks every 20 ms until the deadline, so the default 10000 ms allows about 500 checks;
    // false means no trace ever appeared.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (QFileInfo::exists(path))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// The started program must run directly, so the script gets a shell line and owner execute
// permission; it fails if either step fails.
bool writeScript(const QString &path, const QByteArray &body)
{
    return TestSandbox::writeFile(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

TEST(ProcessToolsTest, StartsTheClientRunScriptInTheInstallation)
{
    QTemporaryDir install;
    // The script records pwd and then $#, so the expected trace "<install path>\n0\n" checks both
    // the directory it ran in and that it got no arguments.
    ASSERT_TRUE(writeScript(install.path() + QStringLiteral("/qvxclient_runscript.sh"),
                            "pwd > started.part; echo \"$#\" >> started.part\n"
                            "mv started.part started.txt\n"));
    ProcessTools::startQvxClient(install.path());
    const QString trace = install.path() + QStringLiteral("/started.txt");
    ASSERT_TRUE(waitForFile(trace));
    // encodeName gives the path as the local 8-bit bytes that pwd prints.
    EXPECT_EQ(TestSandbox::readFile(trace), QFile::encodeName(install.path()) + "\n0\n");
}

TEST(ProcessToolsTest, StartsTheNewUpdaterWithItsArguments)
{
    QTemporaryDir dir;
    // printf ends PWD and each argument with a bar, so four arguments give five bar-ended fields.
    // The "#" passed below must arrive as an argument and not be read as a shell comment.
    ASSERT_TRUE(writeScript(dir.path() + QStringLiteral("/update"),
                            "printf '%s|' \"$PWD\" \"$@\" > started.part\n"
                            "mv started.part started.txt\n"));
    ProcessTools::startClientUpdater(dir.path(), {QStringLiteral("--clientupdate"),
                                                  QStringLiteral("client_linux_amd64"),
                                                  QStringLiteral("12"), QStringLiteral("#")});
    const QString trace = dir.path() + QStringLiteral("/started.txt");
    ASSERT_TRUE(waitForFile(trace));
    EXPECT_EQ(TestSandbox::readFile(trace),
              QFile::encodeName(dir.path()) + "|--clientupdate|client_linux_amd64|12|#|");
}

TEST(ProcessToolsTest, MissingUpdaterStartsNothing)
{
    QTemporaryDir dir;
    QStringList logged;
    // A lambda with no captures is needed to convert to QtMessageHandler, so it reaches the list
    // through this static pointer.
    static QStringList *sink = nullptr;
    sink = &logged;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { sink->append(text); });
    ProcessTools::startClientUpdater(dir.path(), {QStringLiteral("--clientupdate")});
    // The previous handler is restored before any assert can return early.
    qInstallMessageHandler(previous);

    ASSERT_FALSE(logged.isEmpty());
    EXPECT_TRUE(logged.last().startsWith(QStringLiteral("Failed to find")));
    EXPECT_TRUE(logged.last().contains(dir.path() + QStringLiteral("/update")));
    // The lookup failure must be the last message, and no later line may begin with "starting".
    EXPECT_FALSE(logged.join(QLatin1Char('\n')).contains(QStringLiteral("\nstarting")));
}

} // namespace
