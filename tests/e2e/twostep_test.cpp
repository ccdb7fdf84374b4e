// The two-step update from start to client start, a step two killed at
// several points and started again, and a session continued after it was
// stopped during its downloads.
#include "corpus.h"
#include "e2etest.h"
#include "qtprinters.h"
#include "testsandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <iostream>

using namespace E2E;

namespace {

enum class Path
{
    NoArguments,  // the version comes from the version server
    AlphaChannel, // update.ini in the configuration directory names it
};

class TwoStepTest : public E2ETest, public ::testing::WithParamInterface<Path>
{
};

TEST_P(TwoStepTest, UpdatesTheInstallationAndStartsTheClient)
{
    if (GetParam() == Path::AlphaChannel) {
        // Without a version message: the alpha revision is the target.
        usePrivateChannel();
        ASSERT_TRUE(QFile::remove(channelRoot() + QStringLiteral("/qvx-client-2")));
        ASSERT_TRUE(TestSandbox::writeFile(
            configDir() + QStringLiteral("/update.ini"),
            QStringLiteral("[Channel]\nalpha=http://127.0.0.1:%1/alpha-channel\nalphaRevno=%2\n")
                .arg(builtInPort)
                .arg(newVersion)
                .toUtf8()));
        m_UserFilesBefore = userFiles();
    }
    ASSERT_TRUE(startServer()) << m_Server.errorText();

    QElapsedTimer timer;
    timer.start();
    int exitCode = -1;
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    const qint64 elapsed = timer.elapsed();

    expectUpdated();
    const QByteArray postinstall =
        TestSandbox::readFile(configDir() + QStringLiteral("/postinstall.log"));
    EXPECT_TRUE(postinstall.contains("--installdir=" + install().toUtf8())) << postinstall.data();
    EXPECT_EQ(postinstall.count('\n'), 1);
    EXPECT_TRUE(logText().contains("startClientUpdater")) << logText().toStdString();

    qint64 bytes = 0;
    const QList<Request> served = requests();
    for (const Request &request : served) {
        EXPECT_EQ(request.status, 200) << request.path;
        if (GetParam() == Path::AlphaChannel) {
            EXPECT_TRUE(request.path.startsWith(QLatin1String("/alpha-channel/"))) << request.path;
        }
        bytes += request.bytes;
    }
    std::cout << "two-step update: " << elapsed << " ms, " << served.size() << " requests, "
              << bytes << " bytes\n";
}

INSTANTIATE_TEST_SUITE_P(E2E, TwoStepTest, ::testing::Values(Path::NoArguments, Path::AlphaChannel),
                         [](const ::testing::TestParamInfo<Path> &param) {
                             return param.param == Path::NoArguments ? "NoArguments"
                                                                     : "AlphaChannel";
                         });

// An installation that is already up to date: what a user meets when the
// updater is started again after an update ended without starting the client
// (stopped between its cleanup and the client start). Nothing is downloaded
// for the client, its post-install command still runs, and the client starts.
TEST_F(E2ETest, UpToDateInstallationRunsItsCommandsAndStartsTheClient)
{
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
    const int requestsBefore = requests().size();

    int exitCode = -1;
    ASSERT_TRUE(run(install() + QStringLiteral("/update"), {}, 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    EXPECT_EQ(clientStarts(), 2) << logText().toStdString();
    EXPECT_EQ(TestSandbox::readFile(configDir() + QStringLiteral("/postinstall.log")).count('\n'),
              2);
    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), newVersion)),
                          snapshot(install())),
              QStringList());
    EXPECT_EQ(sessionDirs(), QStringList());
    // Version message, the two product inis and their signatures.
    const QList<Request> all = requests();
    QStringList again;
    for (int i = requestsBefore; i < all.size(); ++i)
        again << all.at(i).path;
    EXPECT_EQ(again.size(), 5) << again.join(QLatin1Char(' ')).toStdString();
}

// Step two is killed with SIGKILL, then started again with the same
// arguments, as a user (or the next login) would.
enum class KillPoint
{
    Downloads,
    Replacements,
    PostInstall,
};

class KillTest : public E2ETest, public ::testing::WithParamInterface<KillPoint>
{
protected:
    // What of ours lies beside the installed files (backups, staging files).
    QStringList leftovers() const
    {
        QStringList found;
        const Tree tree = snapshot(install());
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            const QString name = QFileInfo(it.key()).fileName();
            if (name.startsWith(QLatin1String("_old_")) || name.startsWith(QLatin1String("_new_")))
                found << it.key();
        }
        return found;
    }
};

TEST_P(KillTest, StepTwoStartedAgainConverges)
{
    const KillPoint point = GetParam();
    if (point == KillPoint::PostInstall) {
        m_ExtraEnvironment.insert(QStringLiteral("QVX_DEMO_POSTINSTALL_SLEEP"),
                                  QStringLiteral("60"));
    }
    // Slow responses keep the downloads in flight long enough to stop them;
    // the replacements of the small demo files are over within milliseconds
    // unless the updater pauses between writing them and publishing them.
    if (point == KillPoint::Downloads)
        usePrivateChannelWithoutPatches();
    if (point == KillPoint::Replacements)
        m_ExtraEnvironment.insert(QStringLiteral("QVX_TEST_SLOW_REPLACE_MS"),
                                  QStringLiteral("3000"));
    ASSERT_TRUE(startServer(point == KillPoint::Downloads ? 4096 : 0)) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));

    switch (point) {
    case KillPoint::Downloads:
        ASSERT_TRUE(waitForLog("Queueing download: \"qvxclient_linux_amd64._lzma2_\""))
            << logText().toStdString();
        QThread::msleep(1500);
        break;
    case KillPoint::Replacements:
        ASSERT_TRUE(waitForLog("FileReplaceTaskSpecification: spec:")) << logText().toStdString();
        break;
    case KillPoint::PostInstall: {
        const QString log = configDir() + QStringLiteral("/postinstall.log");
        for (int i = 0; i < 3000 && !QFileInfo::exists(log); ++i)
            QThread::msleep(10);
        ASSERT_TRUE(QFileInfo::exists(log)) << logText().toStdString();
        break;
    }
    }
    const QList<qint64> stepTwo = stepTwoProcesses();
    ASSERT_EQ(stepTwo.size(), 1) << logText().toStdString();
    killSandboxProcesses();
    const QStringList left = leftovers();
    std::cout << "killed at " << int(point)
              << "; beside the installed files: " << left.join(QLatin1Char(' ')).toStdString()
              << "\n";
    EXPECT_EQ(clientStarts(), 0);
    const QStringList sessions = sessionDirs();
    ASSERT_EQ(sessions.size(), 1);

    m_ExtraEnvironment.clear();
    if (point == KillPoint::Downloads) {
        ASSERT_TRUE(startServer()) << m_Server.errorText();
    }
    const QString stepTwoExe =
        tempDir() + QLatin1Char('/') + sessions.first() + QStringLiteral("/update");
    int exitCode = -1;
    ASSERT_TRUE(run(stepTwoExe, stepTwoArguments(), 60000, &exitCode));
    // Killed in its post-install command, step two had installed every file:
    // started again it finds the installation at the target release.
    EXPECT_EQ(exitCode, point == KillPoint::PostInstall ? 6 : 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
}

INSTANTIATE_TEST_SUITE_P(E2E, KillTest,
                         ::testing::Values(KillPoint::Downloads, KillPoint::Replacements,
                                           KillPoint::PostInstall),
                         [](const ::testing::TestParamInfo<KillPoint> &param) {
                             switch (param.param) {
                             case KillPoint::Downloads:
                                 return "Downloads";
                             case KillPoint::Replacements:
                                 return "Replacements";
                             case KillPoint::PostInstall:
                                 break;
                             }
                             return "PostInstall";
                         });

} // namespace

namespace {

// A session stopped during its downloads and started again with the same
// target fetches no file a second time that it had received whole.
TEST_F(E2ETest, ContinuedSessionDownloadsNoFileTwice)
{
    const int rate = 4096;
    usePrivateChannelWithoutPatches();
    ASSERT_TRUE(startServer(rate)) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    ASSERT_TRUE(waitForLog("Queueing download: \"qvxclient_linux_amd64._lzma2_\""));
    // Stopped once client files have arrived whole and others are in flight.
    // Received means whole in T: nginx may have sent a file that the updater
    // has not yet read from its socket.
    const QString prefix = QStringLiteral("/updater-images/client/%1/client/").arg(newVersion);
    const auto receivedClientFiles = [&]() {
        QSet<QString> paths;
        const QStringList sessions = sessionDirs();
        if (sessions.size() != 1)
            return paths;
        for (const Request &request : requests()) {
            if (!request.path.startsWith(prefix) || request.status != 200)
                continue;
            const QString local = tempDir() + QLatin1Char('/') + sessions.first() +
                                  QLatin1Char('/') + request.path.mid(prefix.size());
            if (TestSandbox::readFile(local) == TestSandbox::readFile(channelRoot() + request.path))
                paths.insert(request.path);
        }
        return paths;
    };
    for (int i = 0; i < 1000 && receivedClientFiles().size() < 2; ++i)
        QThread::msleep(10);
    killSandboxProcesses();
    const QList<Request> first = requests();
    const QStringList sessions = sessionDirs();
    ASSERT_EQ(sessions.size(), 1);
    const QSet<QString> received = receivedClientFiles();
    ASSERT_GE(received.size(), 1);

    QElapsedTimer timer;
    timer.start();
    int exitCode = -1;
    ASSERT_TRUE(run(tempDir() + QLatin1Char('/') + sessions.first() + QStringLiteral("/update"),
                    stepTwoArguments(), 90000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    const qint64 continuedMs = timer.elapsed();
    expectUpdated();

    const QList<Request> all = requests();
    qint64 continuedBytes = 0;
    QSet<QString> fetchedAgain;
    for (int i = first.size(); i < all.size(); ++i) {
        continuedBytes += all.at(i).bytes;
        if (received.contains(all.at(i).path))
            fetchedAgain.insert(all.at(i).path);
    }
    EXPECT_EQ(fetchedAgain, QSet<QString>());
    // What a fresh step two fetches: every client file and the product ini.
    qint64 freshBytes = 0;
    QSet<QString> fresh;
    for (const Request &request : all) {
        if (request.path.contains(QStringLiteral("/client/")) ||
            request.path.contains(QStringLiteral("qvx_client_linux_amd64.ini")))
            fresh.insert(request.path);
    }
    for (const QString &path : fresh)
        freshBytes += QFileInfo(channelRoot() + path).size();
    std::cout << "continued step two at " << rate << " B/s: " << continuedMs << " ms, "
              << continuedBytes << " bytes; a fresh step two fetches " << freshBytes << " bytes ("
              << received.size() << " files already received)\n";
}

// The file in flight when a session was stopped is continued from what
// reached T: the continued session asks nginx for the rest only, and the
// installation ends as the release.
TEST_F(E2ETest, ContinuedSessionResumesTheFileInFlight)
{
    usePrivateChannelWithoutPatches();
    ASSERT_TRUE(startServer(4096)) << m_Server.errorText();
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    const QString name = QStringLiteral("qvxclient_linux_amd64._lzma2_");
    ASSERT_TRUE(waitForLog("Queueing download: \"" + name.toUtf8() + '"'));
    const QString served =
        QStringLiteral("/updater-images/client/%1/client/").arg(newVersion) + name;
    const qint64 size = QFileInfo(channelRoot() + served).size();
    ASSERT_GT(size, 4 * 4096);
    const QStringList sessions = sessionDirs();
    ASSERT_EQ(sessions.size(), 1);
    const QString local = tempDir() + QLatin1Char('/') + sessions.first() + QLatin1Char('/') + name;
    for (int i = 0; i < 3000 && QFileInfo(local).size() < 2 * 4096; ++i)
        QThread::msleep(10);
    killSandboxProcesses();
    const qint64 kept = QFileInfo(local).size();
    ASSERT_GE(kept, 2 * 4096);
    ASSERT_LT(kept, size);
    // nginx logs the stopped request once it notices; only then do the
    // requests of the continued session begin.
    const auto requestsFor = [&](int from) {
        QList<Request> found;
        const QList<Request> all = requests();
        for (int i = from; i < all.size(); ++i) {
            if (all.at(i).path == served)
                found << all.at(i);
        }
        return found;
    };
    for (int i = 0; i < 3000 && requestsFor(0).isEmpty(); ++i)
        QThread::msleep(10);
    ASSERT_EQ(requestsFor(0).size(), 1);
    const int before = requests().size();

    int exitCode = -1;
    ASSERT_TRUE(run(tempDir() + QLatin1Char('/') + sessions.first() + QStringLiteral("/update"),
                    stepTwoArguments(), 90000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated();
    const QList<Request> continued = requestsFor(before);
    ASSERT_EQ(continued.size(), 1);
    EXPECT_EQ(continued.first().status, 206);
    EXPECT_EQ(continued.first().bytes, size - kept);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Resuming client/%1 from byte %2").arg(name).arg(kept).toUtf8()))
        << logText().toStdString();
}

} // namespace

// An installation whose updater is older than the release tool: step one is
// run by that updater, which reads the new updater's product ini (with lines
// it does not know) as it always did; the updater it installs then brings
// the client to the release tree, modes and deletions included, applying the
// client's patches of the second ensemble format, which the older updater
// could not. The older executable comes from scripts/build-older-updater
// (QVX_OLDER_UPDATE; .ci/run builds one); without one, this tree's updater
// runs both steps, and the second-format patch is still installed by the
// real updater over the server. The client release is built again
// here with a library of two real releases (libcrypto, whose pointers make
// the second format pay), so that it has a second-format patch.
TEST_F(E2ETest, OlderInstalledUpdaterTakesTheNewReleases)
{
    const QString older = qEnvironmentVariable("QVX_OLDER_UPDATE");
    REQUIRE_CORPUS();
    std::vector<Corpus::Entry> libcrypto;
    for (const Corpus::Entry &entry : Corpus::select("elf", "x86-64")) {
        if (entry.group == "deb/libssl3-amd64/libcrypto.so.3")
            libcrypto.push_back(entry);
    }
    ASSERT_GE(libcrypto.size(), 2u);

    usePrivateChannel();
    const QString library = QStringLiteral("lib/libcrypto.so.3");
    const auto copy = [](const QString &from, const QString &to) {
        QDir().mkpath(QFileInfo(to).absolutePath());
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
        return cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit &&
               cp.exitCode() == 0;
    };
    const QString oldTree = path(QStringLiteral("client-old"));
    const QString newTree = path(QStringLiteral("client-new"));
    ASSERT_TRUE(copy(releaseTree(QStringLiteral("client"), oldVersion), oldTree));
    ASSERT_TRUE(copy(releaseTree(QStringLiteral("client"), newVersion), newTree));
    for (const auto &[tree, entry] :
         {std::make_pair(oldTree, libcrypto[0]), std::make_pair(install(), libcrypto[0]),
          std::make_pair(newTree, libcrypto[1])}) {
        const QString target = tree + QLatin1Char('/') + library;
        ASSERT_TRUE(copy(QString::fromStdString(entry.path), target));
        ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::Permissions(0x6444)));
    }
    QProcess build;
    build.setProcessChannelMode(QProcess::ForwardedChannels);
    build.start(
        QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"),
        {QStringLiteral("build"), newTree, m_ChannelRoot + QStringLiteral("/updater-images/client"),
         QStringLiteral("--key"), QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_private.der"),
         QStringLiteral("--key"),
         QStringLiteral(QVX_SOURCE_DIR "/keys/demo/demo_modern_private.der"),
         QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
         QString::number(newVersion), QStringLiteral("--replace"), QStringLiteral("--input"),
         releases() + QStringLiteral("/input/client-%1.txt").arg(newVersion),
         QStringLiteral("--previous"), oldTree});
    ASSERT_TRUE(build.waitForFinished(300000) && build.exitStatus() == QProcess::NormalExit &&
                build.exitCode() == 0);
    const QString release = QStringLiteral("/updater-images/client/%1/").arg(newVersion);
    const QByteArray ini = TestSandbox::readFile(m_ChannelRoot + release +
                                                 QStringLiteral("qvx_client_linux_amd64.ini"));
    ASSERT_TRUE(ini.contains("+f2::" + library.toUtf8() + "\n")) << ini.toStdString();

    const QString updater = install() + QStringLiteral("/update");
    if (!older.isEmpty()) {
        ASSERT_TRUE(QFile::remove(updater));
        ASSERT_TRUE(QFile::copy(older, updater));
        ASSERT_TRUE(QFile::setPermissions(updater, QFileDevice::Permissions(0x7755)));
    }
    m_UserFilesBefore = userFiles();
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    int exitCode = -1;
    ASSERT_TRUE(run(updater, {}, 120000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectUpdated(newTree);
    QStringList fetched;
    for (const Request &request : requests()) {
        EXPECT_EQ(request.status, 200) << request.path;
        if (request.path.startsWith(release + QStringLiteral("client/")))
            fetched << request.path.mid(release.size() + 7);
    }
    EXPECT_EQ(fetched
                  .filter(QRegularExpression(
                      QStringLiteral("^lib/libcrypto\\.so\\.3\\.[0-9a-f]{16}_patch_$")))
                  .size(),
              1)
        << fetched.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(fetched.contains(library + QStringLiteral("._lzma2_")))
        << fetched.join(QLatin1Char(' ')).toStdString();
}
