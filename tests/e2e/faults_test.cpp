// Faults of the server and of the installation. Each ends with a clear
// message in the details (which the updater also logs) and loses no file:
// the installation is left as it was, or updated when the fault heals.
#include "e2etest.h"
#include "qtprinters.h"
#include "shell/exitstatus.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <iostream>
#include <tuple>

using namespace E2E;

namespace {

QString channelFile(const QString &root, const QString &relative)
{
    return root + QStringLiteral("/updater-images/client/%1/").arg(newVersion) + relative;
}

bool runTool(const QStringList &args)
{
    const TestProcess::Result tool =
        TestProcess::run(QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"), args);
    if (!tool.succeeded())
        ADD_FAILURE() << tool.output.toStdString();
    return tool.succeeded();
}

bool flipByte(const QString &path, qint64 offset)
{
    QByteArray bytes = TestSandbox::readFile(path);
    if (bytes.isEmpty())
        return false;
    offset = qMin(offset, qint64(bytes.size() - 1));
    bytes[int(offset)] = char(bytes[int(offset)] ^ 0x5a);
    return TestSandbox::writeFile(path, bytes);
}

class FaultTest : public E2ETest
{
protected:
    void TearDown() override
    {
        E2ETest::TearDown();
        // Whatever a failed test left immutable must not outlive it.
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), install()});
        QProcess::execute(QStringLiteral("chattr"),
                          {QStringLiteral("-i"), install() + QStringLiteral("/data")});
        if (m_Mounted)
            QProcess::execute(QStringLiteral("umount"), {install()});
    }

    // Runs the two steps until step two reports the end of its session.
    void runUntilCancelled(const QByteArray &expectedDetail)
    {
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
        EXPECT_TRUE(logText().contains(expectedDetail)) << logText().toStdString();
        killSandboxProcesses();
    }

    // Changes the client's product ini of the new release and signs it again
    // with the demo key, as a release manager would.
    void rewriteProductIni(const QByteArray &from, const QByteArray &to)
    {
        const QString ini =
            channelFile(channelRoot(), QStringLiteral("qvx_client_linux_amd64.ini"));
        QByteArray text = TestSandbox::readFile(ini);
        ASSERT_TRUE(text.contains(from));
        text.replace(from, to);
        ASSERT_TRUE(TestSandbox::writeFile(ini, text));
        ASSERT_TRUE(runTool({QStringLiteral("pack"), ini, ini + QStringLiteral("._lzma2_")}));
        for (const char *key : {QVX_SOURCE_DIR "/keys/demo/demo_private.der",
                                QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"})
            ASSERT_TRUE(runTool({QStringLiteral("sign"), QString::fromUtf8(key), ini}));
    }

    // Builds the client's new release again into the private channel, from
    // the demo's tree with a pre-install program that fails (exit code 1),
    // named by a "preinstall" line with the given value. Returns the tree.
    QString rebuildWithFailingPreInstall(const QString &commandValue)
    {
        const QString tree = path(QStringLiteral("release-tree"));
        QDir(tree).removeRecursively();
        if (QProcess::execute(QStringLiteral("cp"),
                              {QStringLiteral("-a"),
                               releaseTree(QStringLiteral("client"), newVersion), tree}) != 0)
            return {};
        // Installed like any data file: mode 0644, as the updater gives it.
        const QString program = tree + QStringLiteral("/preinstall.sh");
        if (!TestSandbox::writeFile(program, "#!/bin/sh\necho \"$@\" >\"$QVX_CONFIG_DIR/"
                                             "preinstall.log\"\nexit 1\n"))
            return {};
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                           QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
        const QString description = path(QStringLiteral("client-description.txt"));
        QByteArray text = TestSandbox::readFile(
            releases() + QStringLiteral("/input/client-%1.txt").arg(newVersion));
        text += "plain preinstall.sh\npreinstall preinstall.sh " + commandValue.toUtf8() + '\n' +
                releasedDeleteLines();
        if (!TestSandbox::writeFile(description, text))
            return {};
        if (!runTool({QStringLiteral("build"), tree,
                      channelRoot() + QStringLiteral("/updater-images/client"),
                      QStringLiteral("--key"),
                      QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_private.der"),
                      QStringLiteral("--key"),
                      QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"),
                      QStringLiteral("--product"), QStringLiteral("client"),
                      QStringLiteral("--version"), QString::number(newVersion),
                      QStringLiteral("--replace"), QStringLiteral("--input"), description}))
            return {};
        return tree;
    }

    bool m_Mounted = false;
};

TEST_F(FaultTest, WrongContentIsRejected)
{
    usePrivateChannel();
    ASSERT_TRUE(flipByte(channelFile(channelRoot(), QStringLiteral("client/data/readme.txt")), 5));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    runUntilCancelled("Signature check failed for");
    expectUnchanged();
}

TEST_F(FaultTest, TamperedProductIniOrSignatureIsRejected)
{
    for (const bool signature : {false, true}) {
        SCOPED_TRACE(signature ? "signature" : "product ini");
        usePrivateChannel();
        const QString ini =
            channelFile(channelRoot(), QStringLiteral("qvx_client_linux_amd64.ini"));
        if (signature) {
            // The signature the updater checks: it is built with modern keys.
            ASSERT_TRUE(flipByte(ini + QStringLiteral(".ed25519"), 40));
        } else {
            QByteArray text = TestSandbox::readFile(ini);
            text.replace("data/old_notes.txt=1", "data/readme.txt=1");
            ASSERT_TRUE(TestSandbox::writeFile(ini, text));
            ASSERT_TRUE(runTool({QStringLiteral("pack"), ini, ini + QStringLiteral("._lzma2_")}));
        }
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        runUntilCancelled("Details:");
        expectUnchanged();
        startAgainFromOldRelease();
        QDir(channelRoot()).removeRecursively();
    }
}

TEST_F(FaultTest, PackageThatDoesNotDecodeRollsBack)
{
    // Signed and with the right digest, but its content is damaged: only the
    // decoder can tell. (Without patches, so the package is what is fetched.)
    usePrivateChannelWithoutPatches();
    const QString package =
        channelFile(channelRoot(), QStringLiteral("client/libqvxdemo.so.1._lzma2_"));
    const QByteArray before = TestSandbox::readFile(package);
    ASSERT_TRUE(flipByte(package, before.size() / 2));
    const QByteArray after = TestSandbox::readFile(package);
    rewriteProductIni(QCryptographicHash::hash(before, QCryptographicHash::Sha512).toHex(),
                      QCryptographicHash::hash(after, QCryptographicHash::Sha512).toHex());
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    runUntilCancelled("Could not unpack");
    EXPECT_TRUE(logText().contains("rolling back file updates"));
    expectUnchanged();
}

TEST_F(FaultTest, ServerStopsMidDownloadAndComesBack)
{
    // The retries of a download follow each other at once: a server that is
    // gone for seconds ends the session, which loses nothing and continues
    // once the server is back.
    usePrivateChannelWithoutPatches();
    ASSERT_TRUE(startServer(4096)) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Queueing download: \"qvxclient_linux_amd64._lzma2_\""));
    QThread::msleep(1000);
    m_Server.stop();
    ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
    EXPECT_TRUE(logText().contains("Unable to download")) << logText().toStdString();
    EXPECT_GE(logText().count("Connection refused"), 4);
    killSandboxProcesses();
    expectUnchanged();

    ASSERT_TRUE(startServer()) << m_Server.errorText();
    const QStringList sessions = sessionDirs();
    ASSERT_EQ(sessions.size(), 1);
    int exitCode = -1;
    ASSERT_TRUE(run(tempDir() + QLatin1Char('/') + sessions.first() + QStringLiteral("/update"),
                    stepTwoArguments(), 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
}

// Root ignores permission bits; an immutable directory refuses even root every
// rename and new file inside it.
TEST_F(FaultTest, InstallationThatIsNotWritableIsLeftAsItWas)
{
    struct Case
    {
        const char *dir;
        const char *detail;
        const char *settled; // the line after which the updater changes nothing
    };
    // The installation directory itself: step one cannot even record its
    // session there. A directory inside it: step two fails on its files and
    // rolls the others back; the undo runs after its line, so the test waits
    // for the end of the session before it stops the updater.
    const Case cases[] = {{"", "Failed to write to update.ini", nullptr},
                          {"data", "rolling back file updates", "Update cancelled"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        const QString dir = install() + QLatin1Char('/') + QLatin1String(c.dir);
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir}) != 0)
            GTEST_SKIP() << "chattr +i does not work on this file system: no way to make a "
                            "directory unwritable for this user";
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        EXPECT_TRUE(waitForLog(c.detail)) << logText().toStdString();
        if (c.settled) {
            EXPECT_TRUE(waitForLog(c.settled)) << logText().toStdString();
        }
        killSandboxProcesses();
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir});
        expectUnchanged();
        startAgainFromOldRelease();
    }
}

TEST_F(FaultTest, FullDiskInTheInstallationIsLeftAsItWas)
{
    // A tmpfs just larger than the old release: the new files do not fit
    // beside the backups.
    QDir(install()).removeRecursively();
    QDir().mkpath(install());
    qint64 used = 0;
    const Tree old = snapshot(releaseTree(QStringLiteral("client"), oldVersion));
    for (const Node &node : old)
        used += node.content.size() + 4096;
    const QString size = QStringLiteral("size=%1").arg(used + 64 * 1024);
    if (QProcess::execute(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           size, QStringLiteral("tmpfs"), install()}) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs mount rights)";
    m_Mounted = true;
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"),
                           releaseTree(QStringLiteral("client"), oldVersion) + QStringLiteral("/."),
                           install()}),
        0);
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    runUntilCancelled("rolling back file updates");
    expectUnchanged();
}

TEST_F(FaultTest, FailingPreInstallCommandStopsTheUpdateOnlyWhenRequired)
{
    struct Case
    {
        const char *value; // of the "preinstall" line
        bool required;
    };
    const Case cases[] = {{"linux64,phase::pre", true}, {"linux64,phase::pre,optional", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        usePrivateChannel();
        const QString tree = rebuildWithFailingPreInstall(QLatin1String(c.value));
        ASSERT_FALSE(tree.isEmpty());
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        if (c.required) {
            ASSERT_TRUE(waitForLog("Details: Update cancelled")) << logText().toStdString();
            killSandboxProcesses();
            expectUnchanged();
            // Nothing after the failed command ran.
            EXPECT_FALSE(QFileInfo::exists(configDir() + QStringLiteral("/postinstall.log")));
        } else {
            ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
            expectUpdated(tree);
            EXPECT_TRUE(QFileInfo::exists(configDir() + QStringLiteral("/postinstall.log")));
        }
        EXPECT_TRUE(logText().contains("Failed to complete preinstall.sh, exit code: 1"))
            << logText().toStdString();
        EXPECT_EQ(TestSandbox::readFile(configDir() + QStringLiteral("/preinstall.log")),
                  "--phase --pre\n");

        startAgainFromOldRelease();
        QDir(channelRoot()).removeRecursively();
    }
}

TEST_F(FaultTest, PostInstallAskingForARestartStartsNothing)
{
    // The window asks whether to restart the computer; the answer is left for
    // the next start in a marker file in TMPDIR, and nothing is started.
    struct Case
    {
        const char *answer;
        const char *marker;
    };
    const Case cases[] = {{"yes", "qvx_force_update"}, {"no", "qvx_force_update_check"}};
    m_ExtraEnvironment.insert(QStringLiteral("QVX_DEMO_POSTINSTALL_EXIT"), QStringLiteral("1010"));
    m_ExtraEnvironment.insert(QStringLiteral("LD_PRELOAD"),
                              QStringLiteral(QVX_BOXANSWERER_PRELOAD));
    m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_BOX_LOG"), path(QStringLiteral("boxes")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_BOX_ANSWERS"), QLatin1String(c.answer));
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
        ASSERT_TRUE(waitForLog("onRebootWithConfirmation")) << logText().toStdString();
        ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
        EXPECT_TRUE(
            TestSandbox::readFile(path(QStringLiteral("boxes"))).contains("Confirm reboot"));
        EXPECT_TRUE(QFileInfo::exists(tempDir() + QLatin1Char('/') + QLatin1String(c.marker)));
        EXPECT_EQ(QDir(tempDir()).entryList({QStringLiteral("qvx_force_update*")}).size(), 1);
        EXPECT_EQ(clientStarts(), 0);
        EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                              snapshot(install())),
                  QStringList());

        startAgainFromOldRelease();
        QFile::remove(path(QStringLiteral("boxes")));
    }
}

// Every row of the exit status table against the real channel, in a window
// and without a person. In a window step two runs as step one starts it,
// its boxes answered and the window closed after the cancel box, as its
// user would; without a person the whole update runs, step one becoming
// step two, so the status is the whole update's. Each run ends by itself.
enum class StatusFault
{
    None,
    UpToDate,
    BadSignature,
    FullDisk,
    FailingInstallCommand,
    UnwritableInstallation,
};

struct StatusRow
{
    const char *name;
    StatusFault fault;
    int status;
    const char *detail; // in the log
    // The box after which the window's user closes it.
    const char *lastBox = "Update";
    bool stepOneEnds = true;
};

class E2EStatusTest : public FaultTest,
                      public ::testing::WithParamInterface<std::tuple<StatusRow, bool>>
{
protected:
    // The fault of the row; false when this machine cannot make it.
    bool makeFault(StatusFault fault)
    {
        switch (fault) {
        case StatusFault::None:
            return true;
        case StatusFault::UpToDate:
            QDir(install()).removeRecursively();
            return QProcess::execute(QStringLiteral("cp"),
                                     {QStringLiteral("-a"),
                                      releaseTree(QStringLiteral("client"), newVersion),
                                      install()}) == 0;
        case StatusFault::BadSignature:
            usePrivateChannel();
            return flipByte(
                channelFile(channelRoot(), QStringLiteral("qvx_client_linux_amd64.ini.ed25519")),
                40);
        case StatusFault::FullDisk: {
            // As in the full-disk test above: the new files do not fit
            // beside the backups.
            QDir(install()).removeRecursively();
            QDir().mkpath(install());
            qint64 used = 0;
            for (const Node &node : snapshot(releaseTree(QStringLiteral("client"), oldVersion)))
                used += node.content.size() + 4096;
            if (QProcess::execute(QStringLiteral("mount"),
                                  {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                   QStringLiteral("-o"),
                                   QStringLiteral("size=%1").arg(used + 64 * 1024),
                                   QStringLiteral("tmpfs"), install()}) != 0)
                return false;
            m_Mounted = true;
            return QProcess::execute(
                       QStringLiteral("cp"),
                       {QStringLiteral("-a"),
                        releaseTree(QStringLiteral("client"), oldVersion) + QStringLiteral("/."),
                        install()}) == 0;
        }
        case StatusFault::FailingInstallCommand:
            usePrivateChannel();
            return !rebuildWithFailingPreInstall(QStringLiteral("linux64,phase::pre")).isEmpty();
        case StatusFault::UnwritableInstallation:
            // Root ignores permission bits; an immutable directory refuses
            // even root: the session cannot even be recorded.
            return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), install()}) ==
                   0;
        }
        return false;
    }
};

TEST_P(E2EStatusTest, EndsWithItsStatus)
{
    const StatusRow &row = std::get<0>(GetParam());
    const bool unattended = std::get<1>(GetParam());
    if (!makeFault(row.fault)) {
        if (row.fault == StatusFault::FullDisk)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs mount rights)";
        if (row.fault == StatusFault::UnwritableInstallation)
            GTEST_SKIP() << "chattr +i does not work on this file system";
        FAIL() << "could not prepare " << row.name;
    }
    m_UserFilesBefore = userFiles();
    m_ExtraEnvironment.insert(QStringLiteral("LD_PRELOAD"),
                              QStringLiteral(QVX_BOXANSWERER_PRELOAD));
    m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_BOX_LOG"), path(QStringLiteral("boxes")));
    m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_CLOSE_AFTER_BOX"),
                              QLatin1String(row.lastBox));
    ASSERT_TRUE(startServer()) << m_Server.errorText();

    TestProcess::Options options;
    options.channels = TestProcess::Channels::Separate;
    options.timeoutMs = 120000;
    options.workingDirectory = install();
    options.environment = environment();
    const TestProcess::Result result = TestProcess::run(
        install() + QStringLiteral("/update"),
        unattended ? QStringList{QStringLiteral("--unattended")} : stepTwoArguments(), options);
    ASSERT_TRUE(result.ended) << "it waits for someone\n" << logText().toStdString();
    EXPECT_EQ(result.exitCode, row.status) << logText().toStdString();
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    EXPECT_TRUE(logText().contains(row.detail)) << logText().toStdString();

    const QStringList boxes =
        QString::fromUtf8(TestSandbox::readFile(path(QStringLiteral("boxes"))))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .filter(QRegularExpression(QStringLiteral("^box\t")));
    const QStringList errors =
        QString::fromLocal8Bit(result.errors).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool failed = row.status == 2;
    if (unattended) {
        EXPECT_EQ(boxes, QStringList());
        for (const QString &line : errors)
            EXPECT_TRUE(line.startsWith(QLatin1String("update: "))) << line.toStdString();
        ASSERT_FALSE(errors.isEmpty());
        EXPECT_EQ(errors.last(), QStringLiteral("update: exit status %1 (%2)")
                                     .arg(row.status)
                                     .arg(QLatin1String(exitStatusText(ExitStatus(row.status)))));
        // Step one's lines, then step two's in the same stream.
        EXPECT_EQ(errors.contains(QStringLiteral("update: Step one done; step two follows")),
                  row.stepOneEnds)
            << result.errors.toStdString();
        EXPECT_EQ(errors.contains(QStringLiteral("update: error: Update cancelled")),
                  failed && row.stepOneEnds)
            << result.errors.toStdString();
        // Progress comes a line per message (per file), never per byte.
        const QStringList progress =
            errors.filter(QRegularExpression(QStringLiteral("^update: \\[ *\\d+%\\] ")));
        EXPECT_GE(progress.size(), row.stepOneEnds ? 5 : 0) << result.errors.toStdString();
        EXPECT_LT(progress.size(), 200) << result.errors.toStdString();
    } else {
        EXPECT_EQ(errors, QStringList());
        EXPECT_EQ(
            boxes,
            !failed ? QStringList()
            : row.stepOneEnds
                ? QStringList{QStringLiteral("box\tUpdate\tUpdate cancelled. Push \"Details\" "
                                             "to check reasons.")}
                : QStringList{QStringLiteral("box\tError\tFailed to write update.ini. The "
                                             "updater does not seem to have the required "
                                             "write permissions.")});
    }

    if (failed) {
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), install()});
        if (!unattended && row.stepOneEnds) {
            // Step two run from the installation keeps the record of its
            // session beside it, for a continuation (from the temporary
            // directory, as step one starts it, the record lies there).
            EXPECT_TRUE(QFile::remove(install() + QStringLiteral("/update.ini")));
        }
        expectUnchanged();
        return;
    }
    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                          snapshot(install())),
              QStringList());
    EXPECT_EQ(sessionDirs(), QStringList());
    // Without a person the client is left to its user.
    EXPECT_EQ(clientStarts(), unattended ? 0 : 1);
    EXPECT_EQ(differences(m_UserFilesBefore, userFiles()), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2EStatusTest,
    ::testing::Combine(
        ::testing::Values(
            StatusRow{"Updated", StatusFault::None, 0, "Update successfully finished"},
            StatusRow{"UpToDate", StatusFault::UpToDate, 6, "Already up to date"},
            StatusRow{"BadSignature", StatusFault::BadSignature, 2, "Details: Update cancelled"},
            StatusRow{"FullDisk", StatusFault::FullDisk, 2, "rolling back file updates"},
            StatusRow{"FailingInstallCommand", StatusFault::FailingInstallCommand, 2,
                      "Failed to complete preinstall.sh, exit code: 1"},
            StatusRow{"UnwritableInstallation", StatusFault::UnwritableInstallation, 2,
                      "Failed to write to update.ini", "Error", false}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<StatusRow, bool>> &param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) ? "_Unattended" : "_Window");
    });

// The systemd example in docs/: its units pass systemd's own check, and its
// command line, run as written (only the installation's path is this
// test's), in a service's environment without a display, updates the
// installation; run again it is up to date, which the unit counts as success.
class SystemdExampleTest : public E2ETest
{
protected:
    static QString unitText(const char *name)
    {
        return QString::fromUtf8(TestSandbox::readFile(
            QStringLiteral(QVX_SOURCE_DIR "/docs/systemd/") + QLatin1String(name)));
    }

    // The values of every "key=" line of the unit.
    static QStringList values(const QString &unit, const QString &key)
    {
        QStringList found;
        for (const QString &line : unit.split(QLatin1Char('\n'))) {
            if (line.startsWith(key + QLatin1Char('=')))
                found << line.mid(key.size() + 1);
        }
        return found;
    }
};

TEST_F(SystemdExampleTest, CommandLineUpdatesAsWritten)
{
    const QString placeholder = QStringLiteral("/opt/quorvex");
    const QString service = unitText("quorvex-update.service");
    const QString timer = unitText("quorvex-update.timer");
    const QStringList execStart = values(service, QStringLiteral("ExecStart"));
    ASSERT_EQ(execStart.size(), 1) << service.toStdString();
    QStringList command = execStart.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ASSERT_TRUE(command.first().startsWith(placeholder + QLatin1Char('/')));
    command.first().replace(placeholder, install());
    EXPECT_EQ(values(service, QStringLiteral("Type")), QStringList{QStringLiteral("oneshot")});
    EXPECT_EQ(values(service, QStringLiteral("SuccessExitStatus")),
              QStringList{QString::number(exitCode(ExitStatus::UpToDate))});
    EXPECT_EQ(values(timer, QStringLiteral("WantedBy")),
              QStringList{QStringLiteral("timers.target")});

    const QString systemdAnalyze =
        QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (!systemdAnalyze.isEmpty()) {
        // Checked with the path this test installs to, so the executable exists.
        const QString units = path(QStringLiteral("units"));
        for (const char *name : {"quorvex-update.service", "quorvex-update.timer"}) {
            ASSERT_TRUE(
                TestSandbox::writeFile(units + QLatin1Char('/') + QLatin1String(name),
                                       unitText(name).replace(placeholder, install()).toUtf8()));
        }
        const TestProcess::Result verify =
            TestProcess::run(systemdAnalyze, {QStringLiteral("verify"), QStringLiteral("--man=no"),
                                              units + QStringLiteral("/quorvex-update.timer"),
                                              units + QStringLiteral("/quorvex-update.service")});
        EXPECT_TRUE(verify.succeeded()) << verify.output.toStdString();
        EXPECT_EQ(verify.output, QByteArray());
    }

    ASSERT_TRUE(startServer()) << m_Server.errorText();
    // A service has no display and no Qt platform of its own.
    QProcessEnvironment serviceEnvironment = environment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        serviceEnvironment.remove(QLatin1String(name));
    for (const QString &assignment : values(service, QStringLiteral("Environment"))) {
        const int equals = assignment.indexOf(QLatin1Char('='));
        serviceEnvironment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    TestProcess::Options options;
    options.channels = TestProcess::Channels::Separate;
    options.environment = serviceEnvironment;
    const QString program = command.takeFirst();
    for (const int expected : {exitCode(ExitStatus::Updated), exitCode(ExitStatus::UpToDate)}) {
        const TestProcess::Result result = TestProcess::run(program, command, options);
        ASSERT_TRUE(result.ended) << logText().toStdString();
        EXPECT_EQ(result.exitCode, expected) << result.errors.toStdString();
        ASSERT_TRUE(waitForQuiet());
        EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                              snapshot(install())),
                  QStringList());
        EXPECT_EQ(clientStarts(), 0);
    }
}

} // namespace
