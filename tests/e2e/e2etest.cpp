/*
 * Sets up and inspects the world of each end-to-end test: the shared release trees are built once
 * per suite, each test gets a temporary sandbox holding the old client installation and some user
 * files, and the updater executables run inside it with an environment of their own.
 * SetUpTestSuite records any build failure, and SetUp refuses to go on when there is one. SetUp
 * also records the user files that expectUpdated and expectUnchanged compare against later.
 * Processes started from the sandbox are found by scanning /proc and killed by TearDown and
 * startAgainFromOldRelease. The server serves the shared www tree unless usePrivateChannel has
 * pointed m_ChannelRoot at a copy.
 */
#include "e2etest.h"
#include "testprocess.h"

#include "qtprinters.h"
#include "testsandbox.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace E2E {

namespace {

// Empty while the releases are usable; filled with the script's output when make-demo-releases
// fails, so every test then fails in SetUp with that text instead of running on missing trees.
QString s_ReleasesError;

// The output is written even when the run fails or times out, so callers can report it.
bool runTool(const QString &program, const QStringList &args, int timeoutMs, QString *output)
{
    TestProcess::Options options;
    options.timeoutMs = timeoutMs;
    const TestProcess::Result result = TestProcess::run(program, args, options);
    *output = QString::fromLocal8Bit(result.output);
    return result.succeeded();
}

bool copyTree(const QString &from, const QString &to)
{
    QString output;
    // -a keeps modes and symbolic links, which the tree snapshots compare through their
    // permissions.
    return runTool(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}, 60000, &output);
}

QString readLink(const QString &path)
{
    // Empty when the path is no link or has vanished, so a process that ended mid-scan matches no
    // prefix.
    return QFileInfo(path).symLinkTarget();
}

} // namespace

void E2ETest::SetUpTestSuite()
{
    // New files get this mode's complement; the release trees are made for
    // it (scripts/make-demo-releases).
    ::umask(022);
    // Only the presence of this one release is checked: a set made earlier or by the shared
    // fixture is reused as it is.
    if (!QFileInfo::exists(releases() + QStringLiteral("/www/qvx-client-2"))) {
        QString output;
        if (!runTool(QStringLiteral("bash"),
                     {QStringLiteral(QVX_SOURCE_DIR "/scripts/make-demo-releases"),
                      QStringLiteral(QVX_BUILD_DIR), releases()},
                     300000, &output)) {
            s_ReleasesError = QStringLiteral("make-demo-releases failed:\n") + output;
            // Returning here leaves the alpha link unmade; each SetUp then fails on
            // s_ReleasesError.
            return;
        }
    }
    // The alpha channel: the same releases under a URL of their own (already
    // there when another group of this run made it).
    const QString alpha = releases() + QStringLiteral("/www/alpha-channel");
    // The target is relative to www, so the link works wherever the releases lie; an existing link
    // is left as it is.
    if (!QFileInfo(alpha).isSymLink())
        QFile::link(QStringLiteral("updater-images/client"), alpha);
}

QString E2ETest::releases()
{
    // Made once per ctest run by the e2e_releases fixture and shared by the
    // groups, which only read them; made here when the test runs alone.
    const QString shared = qEnvironmentVariable("QVX_E2E_RELEASES");
    // Without the variable each group run alone builds its own releases below TestSandbox::root().
    return shared.isEmpty() ? TestSandbox::root() + QStringLiteral("/releases") : shared;
}

QString E2ETest::releaseTree(const QString &product, int version)
{
    // For example ("client", 1002) gives releases()/trees/client-1002.
    return releases() + QStringLiteral("/trees/%1-%2").arg(product).arg(version);
}

void E2ETest::SetUp()
{
    ASSERT_TRUE(s_ReleasesError.isEmpty()) << s_ReleasesError;
    ASSERT_TRUE(m_Root.isValid());
    // These back HOME, TMPDIR and QVX_CONFIG_DIR of environment(); neighbour holds user files
    // beside the installation.
    for (const char *dir : {"home/documents", "tmp", "config", "neighbour"})
        ASSERT_TRUE(QDir().mkpath(path(QLatin1String(dir))));
    // The marker turns the updater's log file on.
    ASSERT_TRUE(TestSandbox::writeFile(path(QStringLiteral("tmp/qvx_update_log")), {}));
    ASSERT_TRUE(copyTree(releaseTree(QStringLiteral("client"), oldVersion), install()));
    ASSERT_TRUE(TestSandbox::writeFile(path(QStringLiteral("home/documents/notes.txt")), "mine"));
    ASSERT_TRUE(TestSandbox::writeFile(path(QStringLiteral("config/settings.ini")), "[a]\nb=1\n"));
    ASSERT_TRUE(TestSandbox::writeFile(path(QStringLiteral("neighbour/keep.bin")), "keep"));
    // Taken after every user file is written, so later comparisons see only what the runs changed.
    m_UserFilesBefore = userFiles();
    m_ChannelRoot = releases() + QStringLiteral("/www");
}

void E2ETest::TearDown()
{
    killSandboxProcesses();
    m_Server.stop();
}

QString E2ETest::path(const QString &relative) const
{
    // No normalisation: path("") gives the sandbox root with a trailing slash.
    return m_Root.path() + QLatin1Char('/') + relative;
}

void E2ETest::usePrivateChannel()
{
    const QString copy = path(QStringLiteral("www"));
    // The copy must not exist yet, since cp -a into an existing directory would nest the tree;
    // looping tests remove channelRoot() before calling again. The copy must also be made before
    // startServer, which serves m_ChannelRoot.
    ASSERT_TRUE(copyTree(releases() + QStringLiteral("/www"), copy));
    m_ChannelRoot = copy;
}

QByteArray E2ETest::releasedDeleteLines() const
{
    // Read from the shared releases, not m_ChannelRoot, so it still gives the release's deletions
    // after a private channel was rebuilt.
    QSettings ini(releases() + QStringLiteral("/www/updater-images/client/%1/").arg(newVersion) +
                      QStringLiteral("qvx_client_linux_amd64.ini"),
                  QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("delete"));
    QByteArray lines;
    for (const QString &key : ini.allKeys())
        lines += "delete " + key.toUtf8() + ' ' + ini.value(key).toString().toUtf8() + '\n';
    return lines;
}

void E2ETest::usePrivateChannelWithoutPatches()
{
    usePrivateChannel();
    const QString channel = m_ChannelRoot + QStringLiteral("/updater-images/client");
    // Without the earlier tree: the deletions it gave come from the release.
    const QString description = path(QStringLiteral("client-without-patches.txt"));
    // The description is the release's own input followed by its delete lines.
    ASSERT_TRUE(TestSandbox::writeFile(
        description,
        TestSandbox::readFile(releases() + QStringLiteral("/input/client-%1.txt").arg(newVersion)) +
            releasedDeleteLines()));
    // Written over the release: its product ini then lists no patch (the
    // patch files stay, unlisted).
    QProcess build;
    // The tool's output goes straight into the test's log.
    build.setProcessChannelMode(QProcess::ForwardedChannels);
    build.start(QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"),
                {QStringLiteral("build"), releaseTree(QStringLiteral("client"), newVersion),
                 channel, QStringLiteral("--key"),
                 QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_private.der"),
                 QStringLiteral("--key"),
                 QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"),
                 QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
                 QString::number(newVersion), QStringLiteral("--replace"),
                 QStringLiteral("--input"), description});
    // A time-out, a crash and a non-zero exit code all fail the setup.
    ASSERT_TRUE(build.waitForFinished(60000) && build.exitStatus() == QProcess::NormalExit &&
                build.exitCode() == 0);
}

bool E2ETest::startServer(int limitRate)
{
    m_Server.setAccessLog(true);
    m_Server.setLimitRate(limitRate);
    // limitRate 0, the default, is handed on unchanged.
    return m_Server.startOnPort(m_ChannelRoot, builtInPort);
}

QList<Request> E2ETest::requests() const
{
    return m_Server.requests();
}

QProcessEnvironment E2ETest::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    env.insert(QStringLiteral("TMPDIR"), tempDir());
    // The trailing slash is part of the value the updater receives.
    env.insert(QStringLiteral("QVX_CONFIG_DIR"), configDir() + QLatin1Char('/'));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Inserted last, so an extra entry such as LD_PRELOAD replaces a variable of the same name.
    for (auto it = m_ExtraEnvironment.begin(); it != m_ExtraEnvironment.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

bool E2ETest::run(const QString &exe, const QStringList &args, int timeoutMs, int *exitCode)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(QFileInfo(exe).path());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard output is dropped; standard error still reaches the test's log.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(exe, args);
    // On a start failure *exitCode is left untouched.
    if (!process.waitForStarted(10000))
        return false;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed process so it does not outlive the call as a zombie.
        process.waitForFinished(5000);
        return false;
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return true;
}

bool E2ETest::launch(const QString &exe, const QStringList &args)
{
    QProcess process;
    process.setProgram(exe);
    process.setArguments(args);
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(QFileInfo(exe).path());
    process.setStandardOutputFile(QProcess::nullDevice());
    // The detached child is not tracked by the QProcess object; only sandboxProcesses finds it
    // again.
    return process.startDetached();
}

QList<qint64> E2ETest::sandboxProcesses() const
{
    // A process runs from the sandbox when its executable or its command
    // line lies below it; its descendants (a sleep of a script) count too.
    const QString root = m_Root.path() + QLatin1Char('/');
    const QByteArray rootBytes = root.toUtf8();
    // Skipping the test's own pid keeps killSandboxProcesses from signalling the test itself.
    const qint64 self = ::getpid();
    QList<qint64> found;
    QMap<qint64, qint64> parents;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == self)
            continue;
        const QString dir = QStringLiteral("/proc/") + entry;
        const QByteArray stat = TestSandbox::readFile(dir + QStringLiteral("/stat"));
        // pid (name) state ppid ...: the name may hold spaces, so read after ")".
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // Zombies have already ended; counting them would keep waitForQuiet waiting for nothing.
        if (fields.size() < 2 || fields.at(0) == "Z")
            continue;
        // Every live process is recorded, not only matches, so descendants can be found
        // afterwards.
        parents.insert(pid, fields.at(1).toLongLong());
        const QByteArray cmdline = TestSandbox::readFile(dir + QStringLiteral("/cmdline"));
        // cmdline's NUL separators do not hinder contains; the trailing slash of root keeps a
        // sibling directory with a longer name from matching.
        if (readLink(dir + QStringLiteral("/exe")).startsWith(root) || cmdline.contains(rootBytes))
            found << pid;
    }
    // Passes repeat until one adds nothing, so a grandchild visited before its parent joins in a
    // later pass.
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto it = parents.begin(); it != parents.end(); ++it) {
            if (!found.contains(it.key()) && found.contains(it.value())) {
                found << it.key();
                grew = true;
            }
        }
    }
    return found;
}

QList<qint64> E2ETest::stepTwoProcesses() const
{
    // Step two runs from its session directory below TMPDIR, which sessionDirs lists.
    const QString prefix = tempDir() + QStringLiteral("/quorvex_temp_");
    QList<qint64> found;
    for (const qint64 pid : sandboxProcesses()) {
        if (readLink(QStringLiteral("/proc/%1/exe").arg(pid)).startsWith(prefix))
            found << pid;
    }
    return found;
}

void E2ETest::killSandboxProcesses()
{
    // A child forked between a scan and the kills is caught in the next round; after 100 rounds of
    // 20 ms it gives up without a report.
    for (int round = 0; round < 100; ++round) {
        const QList<qint64> pids = sandboxProcesses();
        if (pids.isEmpty())
            return;
        for (const qint64 pid : pids)
            ::kill(pid_t(pid), SIGKILL);
        QThread::msleep(20);
    }
}

bool E2ETest::waitForQuiet(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (sandboxProcesses().isEmpty())
            return true;
        // A process that starts after this returns true is not seen.
        QThread::msleep(50);
    }
    return false;
}

QStringList E2ETest::sessionDirs() const
{
    return QDir(tempDir()).entryList({QStringLiteral("quorvex_temp_*")}, QDir::Dirs);
}

QStringList E2ETest::stepTwoArguments() const
{
    return {QStringLiteral("--clientupdate"), QStringLiteral("client_linux_amd64"),
            QString::number(newVersion), QStringLiteral("3.2.0")};
}

QByteArray E2ETest::logText() const
{
    QByteArray text;
    const QDir dir(tempDir() + QStringLiteral("/quorvex_update_log"));
    // Sorted by name so the files join in a stable order; a missing log directory gives empty
    // text.
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
        text += TestSandbox::readFile(dir.filePath(name));
    return text;
}

bool E2ETest::waitForLog(const QByteArray &text, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (logText().contains(text))
            return true;
        // Every poll reads all log files again from the start.
        QThread::msleep(5);
    }
    return false;
}

int E2ETest::clientStarts() const
{
    // One line per start of the client; a missing file counts as 0.
    return TestSandbox::readFile(path(QStringLiteral("config/client_started.log"))).count('\n');
}

Tree E2ETest::userFiles() const
{
    Tree tree;
    // Keys carry their directory, so notes.txt becomes home/documents/notes.txt.
    for (const char *dir : {"home/documents", "neighbour"}) {
        const Tree part = snapshot(path(QLatin1String(dir)));
        for (auto it = part.begin(); it != part.end(); ++it)
            tree.insert(QLatin1String(dir) + QLatin1Char('/') + it.key(), it.value());
    }
    // Only settings.ini of the configuration directory is compared, since the programs write other
    // files there.
    tree.insert(QStringLiteral("config/settings.ini"),
                Node{TestSandbox::readFile(path(QStringLiteral("config/settings.ini"))),
                     QFileInfo(path(QStringLiteral("config/settings.ini"))).permissions()});
    return tree;
}

void E2ETest::startAgainFromOldRelease()
{
    // Processes stop first so none writes into the trees removed below.
    killSandboxProcesses();
    m_Server.stop();
    QDir(install()).removeRecursively();
    ASSERT_TRUE(copyTree(releaseTree(QStringLiteral("client"), oldVersion), install()));
    QDir(tempDir()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(tempDir()));
    // Emptying TMPDIR removed the marker, which keeps the updater's log on.
    ASSERT_TRUE(TestSandbox::writeFile(path(QStringLiteral("tmp/qvx_update_log")), {}));
    // settings.ini stays, and m_UserFilesBefore is not taken again, so it must still match.
    for (const char *name :
         {"client_started.log", "postinstall.log", "preinstall.log", "update.ini",
          "qvx_installed_releases.ini"})
        QFile::remove(configDir() + QLatin1Char('/') + QLatin1String(name));
}

void E2ETest::expectUpdated(const QString &tree)
{
    EXPECT_EQ(
        differences(
            snapshot(tree.isEmpty() ? releaseTree(QStringLiteral("client"), newVersion) : tree),
            snapshot(install())),
        QStringList());
    EXPECT_EQ(sessionDirs(), QStringList());
    // The session record is gone once the update has ended.
    EXPECT_FALSE(QFileInfo::exists(install() + QStringLiteral("/update.ini")));
    // The client has been started exactly once.
    EXPECT_EQ(clientStarts(), 1);
    EXPECT_EQ(differences(m_UserFilesBefore, userFiles()), QStringList());
}

void E2ETest::expectUnchanged()
{
    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), oldVersion)),
                          snapshot(install())),
              QStringList());
    EXPECT_EQ(clientStarts(), 0);
    EXPECT_EQ(differences(m_UserFilesBefore, userFiles()), QStringList());
}

} // namespace E2E
