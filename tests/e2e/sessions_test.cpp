// One session per installation, and sessions that end right whatever stops
// them: updaters started together, a killed updater's lock, release files
// named like the updater's working files, a file the release deletes that
// cannot be deleted, a full temporary file system and kills in the cleanup.
#include "e2etest.h"
#include "qtprinters.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <iostream>
#include <memory>
#include <vector>

using namespace E2E;

namespace {

constexpr int anotherUpdaterRunning = 5; // the updater's own exit status for it

class SessionsTest : public E2ETest
{
protected:
    void TearDown() override
    {
        E2ETest::TearDown();
        QProcess::execute(
            QStringLiteral("chattr"),
            {QStringLiteral("-i"), install() + QStringLiteral("/data/old_notes.txt")});
        if (m_Mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), tempDir()});
    }

    void expectUnchanged()
    {
        EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), oldVersion)),
                              snapshot(install())),
                  QStringList());
        EXPECT_EQ(clientStarts(), 0);
    }

    // Builds the client's new release again into a private channel, with
    // patches against the old one, from the demo's tree plus extra files
    // (relative name, content).
    void rebuildNewReleaseWith(const QList<QPair<QString, QByteArray>> &extra)
    {
        usePrivateChannel();
        const QString tree = path(QStringLiteral("release-tree"));
        QDir(tree).removeRecursively();
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"),
                                    {QStringLiteral("-a"),
                                     releaseTree(QStringLiteral("client"), newVersion), tree}),
                  0);
        for (const auto &file : extra)
            ASSERT_TRUE(TestSandbox::writeFile(tree + QLatin1Char('/') + file.first, file.second));
        QByteArray description = TestSandbox::readFile(
            releases() + QStringLiteral("/input/client-%1.txt").arg(newVersion));
        for (const auto &file : extra)
            description += "plain " + file.first.toUtf8() + '\n';
        const QString descriptionPath = path(QStringLiteral("client-description.txt"));
        ASSERT_TRUE(TestSandbox::writeFile(descriptionPath, description));
        const TestProcess::Result tool = TestProcess::run(
            QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"),
            {QStringLiteral("build"), tree,
             channelRoot() + QStringLiteral("/updater-images/client"), QStringLiteral("--key"),
             QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_private.der"), QStringLiteral("--key"),
             QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"),
             QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
             QString::number(newVersion), QStringLiteral("--replace"), QStringLiteral("--input"),
             descriptionPath, QStringLiteral("--previous"),
             releaseTree(QStringLiteral("client"), oldVersion)});
        ASSERT_TRUE(tool.succeeded()) << tool.output.toStdString();
    }

    static bool runTool(const QStringList &args)
    {
        const TestProcess::Result tool =
            TestProcess::run(QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"), args);
        if (!tool.succeeded())
            ADD_FAILURE() << tool.output.toStdString();
        return tool.succeeded();
    }

    // The session directory's step-two updater, or nothing.
    QString stepTwoExecutable() const
    {
        const QStringList sessions = sessionDirs();
        if (sessions.size() != 1)
            return QString();
        const QString exe =
            tempDir() + QLatin1Char('/') + sessions.first() + QStringLiteral("/update");
        return QFileInfo::exists(exe) ? exe : QString();
    }

    bool m_Mounted = false;
};

// Five updaters of one installation started in the same moment: one runs the
// session (and hands it to its step two), the others stop at once, say why,
// and change nothing. Twenty rounds, as races do not show every time.
TEST_F(SessionsTest, FiveUpdatersStartedTogetherRunOneSession)
{
    constexpr int rounds = 20;
    constexpr int updaters = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int i = 0; i < updaters; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(environment());
            process->setWorkingDirectory(install());
            process->setStandardOutputFile(QProcess::nullDevice());
            process->setProgram(install() + QStringLiteral("/update"));
            processes.push_back(std::move(process));
        }
        for (auto &process : processes)
            process->start();
        int ran = 0;
        int stopped = 0;
        for (auto &process : processes) {
            ASSERT_TRUE(process->waitForFinished(60000));
            ASSERT_EQ(process->exitStatus(), QProcess::NormalExit);
            const QByteArray errors = process->readAllStandardError();
            if (process->exitCode() == 0) {
                ++ran;
            } else {
                EXPECT_EQ(process->exitCode(), anotherUpdaterRunning) << errors.data();
                EXPECT_TRUE(errors.contains("another updater is already working on "))
                    << errors.data();
                ++stopped;
            }
        }
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(stopped, updaters - 1);
        ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
        expectUpdated();
        EXPECT_EQ(clientStarts(), 1);
        if (HasFailure())
            return;
        startAgainFromOldRelease();
    }
}

// The lock dies with its process: an updater killed in its session blocks
// neither the next updater of the installation nor its own step two.
TEST_F(SessionsTest, KilledUpdatersLockDoesNotBlockTheNextRun)
{
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("SessionLock: locked")) << logText().toStdString();
    killSandboxProcesses();

    int exitCode = -1;
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
}

// Release files named like the updater's working files: the old copy of a
// patched file in the session directory, and the backup beside an installed
// file. The release is refused, naming the file; nothing is installed. The
// release tool refuses such names too, so the release is built with a
// stand-in name that is then changed in the published folder and the
// manifest, which is packed and signed again, as another tool could do.
TEST_F(SessionsTest, ReleaseFilesNamedLikeWorkingFilesAreRefused)
{
    struct Case
    {
        const char *file;
        const char *standIn;
    };
    const Case cases[] = {{"qvxclient_linux_amd64_old", "qvxclient_linux_amd64_standin"},
                          {"data/_old_readme.txt", "data/standin_readme.txt"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        rebuildNewReleaseWith({{QLatin1String(c.standIn), "#!/bin/sh\necho not installed\n"}});
        const QString folder =
            channelRoot() + QStringLiteral("/updater-images/client/%1/").arg(newVersion);
        ASSERT_TRUE(QFile::rename(folder + QStringLiteral("client/") + QLatin1String(c.standIn),
                                  folder + QStringLiteral("client/") + QLatin1String(c.file)));
        const QString ini = folder + QStringLiteral("qvx_client_linux_amd64.ini");
        QByteArray text = TestSandbox::readFile(ini);
        ASSERT_TRUE(text.contains(c.standIn));
        text.replace(c.standIn, c.file);
        ASSERT_TRUE(TestSandbox::writeFile(ini, text));
        ASSERT_TRUE(runTool({QStringLiteral("pack"), ini, ini + QStringLiteral("._lzma2_")}));
        for (const char *key : {QVX_SOURCE_DIR "/keys/demo/demo_private.der",
                                QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"})
            ASSERT_TRUE(runTool({QStringLiteral("sign"), QString::fromUtf8(key), ini}));

        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
        EXPECT_TRUE(logText().contains("The release names the file '" + QByteArray(c.file) + "'"))
            << logText().toStdString();
        killSandboxProcesses();
        expectUnchanged();
        startAgainFromOldRelease();
    }
}

// A file the release deletes that cannot be deleted fails the session with
// its name, and the session's replacements are undone; once it can be
// deleted, the session completes.
TEST_F(SessionsTest, UndeletableFileFailsTheSessionUntilItCanGo)
{
    const QString notes = install() + QStringLiteral("/data/old_notes.txt");
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), notes}) != 0)
        GTEST_SKIP() << "chattr +i does not work on this file system: no file can be made "
                        "undeletable here";
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
    EXPECT_TRUE(logText().contains("Could not delete '" + QFile::encodeName(notes) + "'"))
        << logText().toStdString();
    EXPECT_FALSE(logText().contains("Details: Update successfully finished"))
        << logText().toStdString();
    EXPECT_TRUE(logText().contains("rolling back file updates")) << logText().toStdString();
    const QString stepTwo = stepTwoExecutable();
    killSandboxProcesses();
    ASSERT_FALSE(stepTwo.isEmpty());
    ASSERT_EQ(QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), notes}), 0);
    // Undone with everything else the session installed: the old release.
    expectUnchanged();

    int exitCode = -1;
    ASSERT_TRUE(run(stepTwo, stepTwoArguments(), 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
}

// Step two whose record is gone or damaged refuses to run: it does not know
// the installation, and must not take its own directory for it.
TEST_F(SessionsTest, StepTwoWithoutAWholeRecordRefusesToRun)
{
    const QByteArray records[] = {
        QByteArray(),                                         // emptied by a full disk
        "[current]\nversion=1002\ntype=client_linux_amd64\n", // cut short
        "[current]\ndir=/nonexistent\nqvxdir=/nonexistent\ntype=client_linux_amd64\n"
        "version=1002\n",
    };
    for (const QByteArray &record : records) {
        SCOPED_TRACE(record.constData());
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        for (int i = 0; i < 3000 && stepTwoProcesses().isEmpty(); ++i)
            QThread::msleep(10);
        killSandboxProcesses();
        const QString stepTwo = stepTwoExecutable();
        ASSERT_FALSE(stepTwo.isEmpty());
        const QString session = QFileInfo(stepTwo).path();
        ASSERT_TRUE(TestSandbox::writeFile(session + QStringLiteral("/update.ini"), record));

        ASSERT_TRUE(launch(stepTwo, stepTwoArguments()));
        EXPECT_TRUE(waitForLog("No valid session record in")) << logText().toStdString();
        killSandboxProcesses();
        expectUnchanged();
        EXPECT_FALSE(QFileInfo::exists(session + QStringLiteral("/qvxclient_runscript.sh")));
        if (HasFailure())
            return;
        startAgainFromOldRelease();
    }
}

// Step two killed while it removes its session, at several points: the
// client was started before anything was removed, exactly once, and what
// the kill left is finished by the next run.
TEST_F(SessionsTest, KillsDuringTheCleanupConvergeWithOneClientStart)
{
    const int delaysMs[] = {0, 150, 400, 700, 1000};
    for (const int delay : delaysMs) {
        SCOPED_TRACE(delay);
        m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_SLOW_CLEANUP_MS"),
                                  QStringLiteral("300"));
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        ASSERT_TRUE(waitForLog("Remove temporary files...")) << logText().toStdString();
        QThread::msleep(ulong(delay));
        // Only the updater is killed: the client it started (before the
        // cleanup, or never) runs on and notes its start.
        for (const qint64 pid : stepTwoProcesses())
            ::kill(pid_t(pid), SIGKILL);
        for (int i = 0; i < 500 && clientStarts() == 0; ++i)
            QThread::msleep(10);
        ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
        m_ExtraEnvironment.clear();
        EXPECT_EQ(clientStarts(), 1) << logText().toStdString();

        const QString stepTwo = stepTwoExecutable();
        std::cout << "killed " << delay << " ms into the cleanup: "
                  << (stepTwo.isEmpty() ? "a later run tidies up" : "step two started again")
                  << ", " << sessionDirs().size() << " session directory left\n";
        int exitCode = -1;
        if (!stepTwo.isEmpty()) {
            // Started again, it only completes the removal.
            ASSERT_TRUE(run(stepTwo, stepTwoArguments(), 60000, &exitCode));
            EXPECT_EQ(exitCode, 0);
            ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
            EXPECT_EQ(clientStarts(), 1);
        } else {
            // A later update removes what is left, and runs as usual.
            ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 60000, &exitCode));
            EXPECT_EQ(exitCode, 0);
            ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
            EXPECT_EQ(clientStarts(), 2);
        }
        EXPECT_EQ(sessionDirs(), QStringList());
        EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                              snapshot(install())),
                  QStringList());
        if (HasFailure())
            return;
        startAgainFromOldRelease();
    }
}

// The session directory on a small file system that fills up while step two
// runs again: the record is never replaced by a partial one, and step two
// never mistakes its own directory for the installation. Every fill level
// ends at the old or the new release; once there is room, the update
// completes.
TEST_F(SessionsTest, FullTemporaryFileSystemNeverMovesTheInstallation)
{
    const qint64 freeBytes[] = {0, 64, 512, 4096};
    for (const qint64 free : freeBytes) {
        SCOPED_TRACE(free);
        // Room for the session (the new updater, downloads) and the log.
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                               QStringLiteral("size=48m"), QStringLiteral("tmpfs"), tempDir()}) !=
            0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs mount rights)";
        m_Mounted = true;
        ASSERT_TRUE(TestSandbox::writeFile(tempDir() + QStringLiteral("/qvx_update_log"), ""));
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        // Stopped as soon as step two runs, before it did anything.
        for (int i = 0; i < 3000 && stepTwoProcesses().isEmpty(); ++i)
            QThread::msleep(10);
        killSandboxProcesses();
        const QString stepTwo = stepTwoExecutable();
        ASSERT_FALSE(stepTwo.isEmpty());

        const QString filler = tempDir() + QStringLiteral("/filler");
        QProcess::execute(QStringLiteral("dd"),
                          {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + filler,
                           QStringLiteral("bs=4096"), QStringLiteral("status=none")});
        QFile fill(filler);
        ASSERT_TRUE(fill.open(QIODevice::ReadWrite));
        ASSERT_TRUE(fill.resize(qMax<qint64>(0, fill.size() - free)));
        fill.close();

        const QString record = QFileInfo(stepTwo).path() + QStringLiteral("/update.ini");
        ASSERT_FALSE(TestSandbox::readFile(record).isEmpty());
        ASSERT_TRUE(launch(stepTwo, stepTwoArguments()));
        // It ends its session, or stays on its error box; either way the
        // installation is whole, and no client runs from the session.
        waitForQuiet(15000);
        killSandboxProcesses();
        if (QFileInfo::exists(record)) {
            const QByteArray recordAfter = TestSandbox::readFile(record);
            EXPECT_TRUE(recordAfter.contains("\nqvxdir=" + QFile::encodeName(install()) + '\n'))
                << recordAfter.data();
        }
        const QByteArray started =
            TestSandbox::readFile(configDir() + QStringLiteral("/client_started.log"));
        EXPECT_FALSE(started.contains(QFile::encodeName(QFileInfo(stepTwo).path())))
            << started.data();
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(stepTwo).path() +
                                       QStringLiteral("/qvxclient_runscript.sh")));
        // Step one was stopped before it removed its own record.
        const auto releaseFilesDiffer = [this](int version) {
            QStringList found = differences(
                snapshot(releaseTree(QStringLiteral("client"), version)), snapshot(install()));
            found.removeAll(QStringLiteral("update.ini is extra"));
            return found;
        };
        EXPECT_TRUE(releaseFilesDiffer(oldVersion).isEmpty() ||
                    releaseFilesDiffer(newVersion).isEmpty())
            << releaseFilesDiffer(oldVersion).join(QLatin1Char(' ')).toStdString();

        // With room again the session completes from the installation.
        QFile::remove(filler);
        if (QFileInfo::exists(stepTwo)) {
            int exitCode = -1;
            ASSERT_TRUE(run(stepTwo, stepTwoArguments(), 60000, &exitCode));
            ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
            EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                                  snapshot(install())),
                      QStringList());
        }
        killSandboxProcesses();
        stopServer();
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), tempDir()});
        m_Mounted = false;
        if (HasFailure())
            return;
        startAgainFromOldRelease();
    }
}

// The ends of a session that run beside the others: a directory the release
// deletes that cannot go, and a kill right after the client start.
class SessionEndTest : public SessionsTest
{
protected:
    void TearDown() override
    {
        for (const QString &pinned : qAsConst(m_Pinned))
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), pinned});
        SessionsTest::TearDown();
    }

    // chattr +i; false where the file system or the rights do not allow it.
    bool pin(const QString &path)
    {
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) != 0)
            return false;
        m_Pinned << path;
        return true;
    }

    void unpin(const QString &path)
    {
        ASSERT_EQ(QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path}), 0);
        m_Pinned.removeAll(path);
    }

    QStringList m_Pinned;
};

// The new release deletes the folder "plugins" of the old one. When it cannot
// be deleted (the folder itself, or a file deep in it, is immutable), the
// session fails naming both before any replacement is kept, and the
// installation stays the old release; once it can go, the session completes.
TEST_F(SessionEndTest, UndeletableDirectoryFailsTheSessionBeforeAnythingIsKept)
{
    const char *const pinned[] = {"plugins/legacy/filter.conf", "plugins"};
    for (const char *relative : pinned) {
        SCOPED_TRACE(relative);
        const QString blocker = install() + QLatin1Char('/') + QLatin1String(relative);
        if (!pin(blocker))
            GTEST_SKIP() << "chattr +i does not work on this file system: no directory can be "
                            "made undeletable here";
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
        EXPECT_TRUE(logText().contains(
            "Could not delete '" + QFile::encodeName(install() + QStringLiteral("/plugins")) +
            "': '" + QFile::encodeName(blocker) + "' is immutable or append-only"))
            << logText().toStdString();
        EXPECT_TRUE(logText().contains("rolling back file updates")) << logText().toStdString();
        EXPECT_FALSE(logText().contains("Details: Update successfully finished"))
            << logText().toStdString();
        const QString stepTwo = stepTwoExecutable();
        killSandboxProcesses();
        ASSERT_FALSE(stepTwo.isEmpty());
        unpin(blocker);
        expectUnchanged();

        int exitCode = -1;
        ASSERT_TRUE(run(stepTwo, stepTwoArguments(), 60000, &exitCode));
        EXPECT_EQ(exitCode, 0);
        ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
        expectUpdated();
        if (HasFailure())
            return;
        startAgainFromOldRelease();
    }
}

// Step two killed right after it started the client, before anything of its
// session is removed: started again, it finds the session over and only
// tidies up. The client runs once.
TEST_F(SessionEndTest, KillRightAfterTheClientStartStartsNoSecondClient)
{
    // Step two waits this long between the client start and the cleanup:
    // time for the demo client to note its start on a loaded machine.
    m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_SLOW_CLEANUP_MS"), QStringLiteral("3000"));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    for (int i = 0; i < 6000 && clientStarts() == 0; ++i)
        QThread::msleep(5);
    for (const qint64 pid : stepTwoProcesses())
        ::kill(pid_t(pid), SIGKILL);
    ASSERT_EQ(clientStarts(), 1) << logText().toStdString();
    EXPECT_FALSE(logText().contains("Remove temporary files...")) << logText().toStdString();
    const QString stepTwo = stepTwoExecutable();
    ASSERT_FALSE(stepTwo.isEmpty());
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    m_ExtraEnvironment.clear();

    int exitCode = -1;
    ASSERT_TRUE(run(stepTwo, stepTwoArguments(), 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    EXPECT_TRUE(logText().contains("Previous update session for v. 1002 has finished"))
        << logText().toStdString();
    EXPECT_EQ(clientStarts(), 1) << logText().toStdString();
    EXPECT_EQ(sessionDirs(), QStringList());
    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                          snapshot(install())),
              QStringList());
}

} // namespace
