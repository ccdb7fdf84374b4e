// What the updater trusts: the modern signature beside each product ini, the
// keys it is built with (current and next), a manifest's expiry, and the
// installed release, which a version server alone cannot move backwards.
// Each refusal ends the session with a message that names the reason and
// leaves the installation as it was.
#include "e2etest.h"
#include "nginxserver.h"
#include "qtprinters.h"
#include "testcertificates.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace E2E;

namespace {

const QString clientIni = QStringLiteral("qvx_client_linux_amd64.ini");
const QString updaterIni = QStringLiteral("update_linux_amd64.ini");
const QString modernSuffix = QStringLiteral(".ed25519");

QString demoKey(const char *name)
{
    return QStringLiteral(QVX_SOURCE_DIR "/keys/demo/") + QLatin1String(name);
}

bool runTool(const QStringList &args)
{
    const TestProcess::Result tool =
        TestProcess::run(QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"), args);
    if (!tool.succeeded())
        ADD_FAILURE() << tool.output.toStdString();
    return tool.succeeded();
}

class TrustTest : public E2ETest
{
protected:
    QString release(int version) const
    {
        return channelRoot() + QStringLiteral("/updater-images/client/%1/").arg(version);
    }

    // Publishes the demo's new release trees again as release version, signed
    // with the keys given, and names it on the version server.
    bool publish(int version, const QStringList &keys, const QStringList &extra = {})
    {
        const QString channel = channelRoot() + QStringLiteral("/updater-images/client");
        for (const QString &product : {QStringLiteral("client"), QStringLiteral("updater")}) {
            QStringList args{QStringLiteral("build"),
                             releaseTree(product, newVersion),
                             channel,
                             QStringLiteral("--product"),
                             product,
                             QStringLiteral("--version"),
                             QString::number(version),
                             QStringLiteral("--input"),
                             releases() +
                                 (product == QLatin1String("client")
                                      ? QStringLiteral("/input/client-%1.txt").arg(newVersion)
                                      : QStringLiteral("/input/updater.txt"))};
            for (const QString &key : keys)
                args << QStringLiteral("--key") << key;
            // Some tests publish a version again with other keys or expiry;
            // what the earlier release had and this one has not is deleted.
            args << QStringLiteral("--replace") << QStringLiteral("--previous")
                 << releaseTree(product, oldVersion);
            if (!runTool(args + extra))
                return false;
        }
        return nameOnVersionServer(version);
    }

    bool nameOnVersionServer(int version)
    {
        return runTool(
            {QStringLiteral("versions"), channelRoot() + QStringLiteral("/qvx-client-2"),
             QStringLiteral("--channel"), QStringLiteral("stable:%1:release %1").arg(version),
             QStringLiteral("--channel"), QStringLiteral("beta:%1:release %1").arg(version)});
    }

    // Runs both steps to their end; true when step two finished and started
    // the client.
    bool updateRuns(const QStringList &args = {})
    {
        const int before = clientStarts();
        if (!run(install() + QStringLiteral("/update"), args) || !waitForQuiet())
            return false;
        return clientStarts() == before + 1;
    }

    // Starts the updater and waits for its session to be cancelled.
    void expectRefused(const QByteArray &reason, const QStringList &args = {})
    {
        const int before = logText().count("Details: Update cancelled");
        ASSERT_TRUE(launch(install() + QStringLiteral("/update"), args));
        ASSERT_TRUE(waitFor([&] { return logText().count("Details: Update cancelled") > before; }))
            << logText().toStdString();
        EXPECT_TRUE(logText().contains(reason)) << logText().toStdString();
        killSandboxProcesses();
    }

    template<typename Condition>
    static bool waitFor(Condition condition, int timeoutMs = 60000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    // The installation holds the release's files; a session refused in step
    // one keeps its record (update.ini beside the updater) for a later start.
    void expectInstallationOf(int treeVersion)
    {
        Tree installed = snapshot(install());
        installed.remove(QStringLiteral("update.ini"));
        EXPECT_EQ(
            differences(snapshot(releaseTree(QStringLiteral("client"), treeVersion)), installed),
            QStringList());
    }
};

// A manifest is refused unless its modern signature verifies under a key the
// updater is built with; a legacy signature alone is not enough for it.
TEST_F(TrustTest, ManifestsWithoutAValidModernSignatureAreRefused)
{
    const QString unknownPrivate = path(QStringLiteral("unknown_private.der"));
    ASSERT_TRUE(runTool(
        {QStringLiteral("keygen"), unknownPrivate, path(QStringLiteral("unknown_public.der"))}));
    struct Case
    {
        const char *name;
        std::function<bool(const QString &release)> spoil;
        QByteArray reason;
    };
    const Case cases[] = {
        {"legacy signature only",
         [](const QString &r) { return QFile::remove(r + updaterIni + modernSuffix); },
         "Unable to download " + (updaterIni + modernSuffix).toUtf8()},
        {"signature of another manifest",
         [](const QString &r) {
             QFile::remove(r + updaterIni + modernSuffix);
             return QFile::copy(r + clientIni + modernSuffix, r + updaterIni + modernSuffix);
         },
         "Signature check failed for"},
        {"truncated signature",
         [](const QString &r) {
             const QByteArray bytes = TestSandbox::readFile(r + updaterIni + modernSuffix);
             return TestSandbox::writeFile(r + updaterIni + modernSuffix, bytes.left(63));
         },
         "is malformed"},
        {"signed by a key the updater does not hold",
         [&](const QString &r) {
             return runTool({QStringLiteral("sign"), unknownPrivate, r + updaterIni});
         },
         "Signature check failed for"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        usePrivateChannel();
        ASSERT_TRUE(c.spoil(release(newVersion)));
        // The legacy signature still verifies: the spoilt part is the modern one.
        ASSERT_TRUE(runTool({QStringLiteral("verify"), demoKey("demo_public.der"),
                             release(newVersion) + updaterIni}));
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        expectRefused(c.reason);
        expectInstallationOf(oldVersion);
        EXPECT_EQ(clientStarts(), 0);
        startAgainFromOldRelease();
        QDir(channelRoot()).removeRecursively();
    }
}

// openssl, an independent producer, signs the manifests: the updater takes them.
TEST_F(TrustTest, SignatureMadeByOpensslVerifies)
{
    usePrivateChannel();
    for (const QString &ini : {clientIni, updaterIni}) {
        const QString file = release(newVersion) + ini;
        ASSERT_TRUE(QFile::remove(file + modernSuffix));
        const TestProcess::Result openssl = TestProcess::run(
            QStringLiteral("openssl"),
            {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"),
             demoKey("demo_modern_private.der"), QStringLiteral("-keyform"), QStringLiteral("DER"),
             QStringLiteral("-rawin"), QStringLiteral("-in"), file, QStringLiteral("-out"),
             file + modernSuffix});
        ASSERT_TRUE(openssl.succeeded()) << openssl.output.toStdString();
    }
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    expectUpdated();
}

TEST_F(TrustTest, ExpiredManifestIsRefused)
{
    usePrivateChannel();
    ASSERT_TRUE(publish(newVersion,
                        {demoKey("demo_private.der"), demoKey("demo_modern_private.der")},
                        {QStringLiteral("--expires"), QStringLiteral("2001-02-03")}));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    expectRefused("expired on 2001-02-03T00:00:00Z");
    expectInstallationOf(oldVersion);

    // A release whose expiry lies ahead installs.
    stopServer();
    ASSERT_TRUE(publish(newVersion,
                        {demoKey("demo_private.der"), demoKey("demo_modern_private.der")},
                        {QStringLiteral("--expires"), QStringLiteral("2999-01-01T00:00:00Z")}));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    expectInstallationOf(newVersion);
}

// The version server names an older release: refused, unless the command line
// asks for it, and then both steps take it.
TEST_F(TrustTest, DowngradeOnlyWhenAskedFor)
{
    usePrivateChannel();
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    expectUpdated();

    ASSERT_TRUE(nameOnVersionServer(oldVersion));
    expectRefused("Release 1001 is older than the installed release 1002: refusing to "
                  "downgrade. Start the updater with --allow-downgrade");
    expectInstallationOf(newVersion);
    // Nothing of release 1001 was fetched.
    for (const Request &request : requests())
        EXPECT_FALSE(request.path.contains(QStringLiteral("/1001/"))) << request.path;

    ASSERT_TRUE(updateRuns({QStringLiteral("--allow-downgrade")})) << logText().toStdString();
    // Every file of release 1001 is back; what 1002 added stays, since 1001
    // names nothing to delete.
    Tree installed = snapshot(install());
    const Tree older = snapshot(releaseTree(QStringLiteral("client"), oldVersion));
    const Tree newer = snapshot(releaseTree(QStringLiteral("client"), newVersion));
    for (const QString &added : newer.keys()) {
        if (!older.contains(added)) {
            EXPECT_TRUE(installed.remove(added)) << added.toStdString();
        }
    }
    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), oldVersion)), installed),
              QStringList());
    EXPECT_TRUE(logText().contains("Downgrading from release 1002 to 1001, as asked"));
}

// A bad release is taken back by publishing the good one again under a newer
// version, one command of the release tool; the installation takes it without
// the switch.
TEST_F(TrustTest, BadReleaseIsTakenBackByRepublishing)
{
    usePrivateChannel();
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    expectUpdated();

    const QString channel = channelRoot() + QStringLiteral("/updater-images/client");
    ASSERT_TRUE(
        runTool({QStringLiteral("republish"), channel, QString::number(oldVersion),
                 QStringLiteral("1003"), QStringLiteral("--key"), demoKey("demo_private.der"),
                 QStringLiteral("--key"), demoKey("demo_modern_private.der")}));
    // The legacy signature is there for older updaters, and checks.
    ASSERT_TRUE(runTool(
        {QStringLiteral("verify"), demoKey("demo_public.der"), release(1003) + updaterIni}));
    ASSERT_TRUE(nameOnVersionServer(1003));
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    Tree installed = snapshot(install());
    // Release 1001 names nothing to delete: what 1002 added stays.
    const Tree older = snapshot(releaseTree(QStringLiteral("client"), oldVersion));
    for (const QString &added :
         snapshot(releaseTree(QStringLiteral("client"), newVersion)).keys()) {
        if (!older.contains(added)) {
            EXPECT_TRUE(installed.remove(added)) << added.toStdString();
        }
    }
    EXPECT_EQ(differences(snapshot(releaseTree(QStringLiteral("client"), oldVersion)), installed),
              QStringList());
    // An existing version is never written over, nor an older one made.
    EXPECT_NE(TestProcess::run(QStringLiteral(QVX_BUILD_DIR "/tools/qvxrelease/qvxrelease"),
                               {QStringLiteral("republish"), channel, QStringLiteral("1001"),
                                QStringLiteral("1002"), QStringLiteral("--key"),
                                demoKey("demo_modern_private.der")})
                  .exitCode,
              0);
}

// A key rollover across three releases: the updater holds the current and the
// next key; a release signed by the next key alone installs, one signed by a
// key it does not hold is refused.
TEST_F(TrustTest, KeyRolloverOverThreeReleases)
{
    usePrivateChannel();
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    // Release 1002: the current key (the demo channel's).
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    expectUpdated();

    // Release 1003: signed with the current and the next key at once, as
    // during the rollover; 1004: the next key alone.
    ASSERT_TRUE(publish(1003, {demoKey("demo_private.der"), demoKey("demo_modern_private.der"),
                               demoKey("demo_modern_next_private.der")}));
    ASSERT_EQ(TestSandbox::readFile(release(1003) + clientIni + modernSuffix).size(), 128);
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    ASSERT_TRUE(
        publish(1004, {demoKey("demo_private.der"), demoKey("demo_modern_next_private.der")}));
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    expectInstallationOf(newVersion);
    EXPECT_EQ(clientStarts(), 3);

    // Release 1005 under a key that is neither.
    const QString other = path(QStringLiteral("other_private.der"));
    ASSERT_TRUE(
        runTool({QStringLiteral("keygen"), other, path(QStringLiteral("other_public.der"))}));
    ASSERT_TRUE(publish(1005, {demoKey("demo_private.der"), other}));
    expectRefused("Signature check failed for");
    expectInstallationOf(newVersion);
    EXPECT_EQ(clientStarts(), 3);
}

// Copies a tree (files and folders, modes kept) to a folder that must not
// exist yet.
bool copyTree(const QString &from, const QString &to)
{
    return TestProcess::run(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}).succeeded();
}

// Puts an update executable into a tree, as the tree's own, stripped of its
// debug information as a release's is (a patch of the full one takes the
// release tool minutes).
bool putUpdater(const QString &executable, const QString &tree)
{
    const QString target = tree + QStringLiteral("/update");
    QFile::remove(target);
    return TestProcess::run(QStringLiteral("strip"), {QStringLiteral("--strip-debug"),
                                                      QStringLiteral("-o"), target, executable})
               .succeeded() &&
           QFile::setPermissions(target, QFileDevice::Permissions(0x7755));
}

// A key rollover as a product lives it, with the updaters rebuilt between
// releases (scripts/build-rollover-updaters): the installed updater holds
// only the current key K1; release 1002 is signed with K1 and K2 and carries
// an updater that holds K2 (and K3 as its next); release 1003 is signed with
// K2 alone. Each step is taken by the real updaters, step one by the one
// installed, step two by the one it installs. An installation that still has
// the K1-only updater is refused 1003: why the overlap release is needed.
TEST_F(TrustTest, KeyRolloverAcrossRebuiltUpdaters)
{
    const QString k1Updater = QStringLiteral(QVX_BUILD_DIR "-rollover-k1/src/update");
    const QString k2Updater = QStringLiteral(QVX_BUILD_DIR "-rollover-k2/src/update");
    if (!QFileInfo::exists(k1Updater) || !QFileInfo::exists(k2Updater))
        GTEST_SKIP() << "the updaters of the rollover are not built: run "
                        "scripts/build-rollover-updaters " QVX_BUILD_DIR;
    const QString legacy = demoKey("demo_private.der");
    const QString k1 = demoKey("demo_modern_private.der");
    const QString k2 = demoKey("demo_modern_next_private.der");
    const QString k3 = demoKey("demo_modern_third_private.der");
    usePrivateChannel();

    // The new release's trees, with the K2 updater in them.
    const QString trees = path(QStringLiteral("k2-trees"));
    ASSERT_TRUE(QDir().mkpath(trees));
    for (const QString &product : {QStringLiteral("client"), QStringLiteral("updater")}) {
        ASSERT_TRUE(copyTree(releaseTree(product, newVersion), trees + QLatin1Char('/') + product));
        ASSERT_TRUE(putUpdater(k2Updater, trees + QLatin1Char('/') + product));
    }
    const QString channel = channelRoot() + QStringLiteral("/updater-images/client");
    const auto publishTrees = [&](int version, const QStringList &keys) {
        for (const QString &product : {QStringLiteral("client"), QStringLiteral("updater")}) {
            QStringList args{QStringLiteral("build"),
                             trees + QLatin1Char('/') + product,
                             channel,
                             QStringLiteral("--product"),
                             product,
                             QStringLiteral("--version"),
                             QString::number(version),
                             QStringLiteral("--input"),
                             releases() +
                                 (product == QLatin1String("client")
                                      ? QStringLiteral("/input/client-%1.txt").arg(newVersion)
                                      : QStringLiteral("/input/updater.txt")),
                             QStringLiteral("--replace"),
                             QStringLiteral("--previous"),
                             releaseTree(product, oldVersion)};
            for (const QString &key : keys)
                args << QStringLiteral("--key") << key;
            if (!runTool(args))
                return false;
        }
        return nameOnVersionServer(version);
    };
    const auto installedUpdater = [&] {
        return TestSandbox::readFile(install() + QStringLiteral("/update"));
    };

    ASSERT_TRUE(putUpdater(k1Updater, install()));
    ASSERT_TRUE(publishTrees(newVersion, {legacy, k1, k2}));
    ASSERT_TRUE(startServer()) << m_Server.errorText();
    // 1002, signed with K1 and K2: the K1 updater takes it and installs the
    // K2 updater, which takes the client's part.
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    EXPECT_EQ(installedUpdater(), TestSandbox::readFile(trees + QStringLiteral("/client/update")));
    EXPECT_EQ(clientStarts(), 1);

    // 1003, signed with K2 alone: the K2 updater takes it.
    ASSERT_TRUE(publishTrees(1003, {legacy, k2}));
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    EXPECT_EQ(clientStarts(), 2);
    Tree installed = snapshot(install());
    installed.remove(QStringLiteral("update.ini"));
    EXPECT_EQ(differences(snapshot(trees + QStringLiteral("/client")), installed), QStringList());

    // 1004, signed with K3 alone, the K2 updater's next key: the following
    // rollover is already possible.
    ASSERT_TRUE(publishTrees(1004, {legacy, k3}));
    ASSERT_TRUE(updateRuns()) << logText().toStdString();
    EXPECT_EQ(clientStarts(), 3);

    // An installation still on the K1 updater that skipped 1002 is refused a
    // release without K1's signature, and stays as it was.
    ASSERT_TRUE(publishTrees(1005, {legacy, k2}));
    ASSERT_TRUE(putUpdater(k1Updater, install()));
    const QByteArray k1Installed = installedUpdater();
    expectRefused("Signature check failed for");
    EXPECT_EQ(installedUpdater(), k1Installed);
    EXPECT_EQ(clientStarts(), 3);
}

// The channel over HTTPS, checked against the CA bundle update.ini names: a
// good certificate updates; a wrong host name, an expired certificate and a
// self-signed one outside the bundle each fail every attempt with a message
// that says so, and the installation stays as it was.
TEST_F(TrustTest, HttpsChannelChecksTheCertificate)
{
    TestCertificates certificates(path(QString()));
    ASSERT_TRUE(certificates.makeCa());
    struct Case
    {
        const char *name;
        QString altName;
        int days;
        bool selfSigned;
        QByteArray reason; // empty: the update succeeds
    } cases[] = {
        {"good", QStringLiteral("IP:127.0.0.1"), 2, false, {}},
        {"wrong host", QStringLiteral("DNS:updates.example.com"), 2, false, "host name"},
        {"expired", QStringLiteral("IP:127.0.0.1"), -1, false, "expired"},
        {"self-signed", QStringLiteral("IP:127.0.0.1"), 2, true, "self-signed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name =
            QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'));
        ASSERT_TRUE(certificates.make(name, c.altName, c.days, c.selfSigned));
        NginxServer tls;
        tls.setAccessLog(true);
        tls.setTls(certificates.certificateOf(name), certificates.keyOf(name));
        ASSERT_TRUE(tls.start(channelRoot())) << tls.errorText().toStdString();
        ASSERT_TRUE(TestSandbox::writeFile(
            configDir() + QStringLiteral("/update.ini"),
            QStringLiteral("[Channel]\nalpha=%1\nalphaRevno=%2\n[update]\ncabundle=%3\n")
                .arg(tls.url(QStringLiteral("/updater-images/client/")))
                .arg(newVersion)
                .arg(certificates.caBundle())
                .toUtf8()));
        if (c.reason.isEmpty()) {
            ASSERT_TRUE(updateRuns()) << logText().toStdString();
            expectInstallationOf(newVersion);
            EXPECT_FALSE(tls.requests().isEmpty());
        } else {
            expectRefused("TLS certificate check failed for https://127.0.0.1:");
            EXPECT_TRUE(logText().contains(c.reason)) << logText().toStdString();
            expectInstallationOf(oldVersion);
            EXPECT_EQ(clientStarts(), 0);
            // No request got past the handshake.
            EXPECT_TRUE(tls.requests().isEmpty());
        }
        tls.stop();
        startAgainFromOldRelease();
    }
}

// A session stopped in the middle of a file over HTTPS is continued with a
// range request over HTTPS: nginx serving TLS sends the rest only.
TEST_F(TrustTest, ContinuedSessionOverHttpsAsksForTheRestOnly)
{
    usePrivateChannelWithoutPatches();
    TestCertificates certificates(path(QString()));
    ASSERT_TRUE(certificates.makeCa());
    ASSERT_TRUE(
        certificates.make(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), 2, false));
    NginxServer tls;
    tls.setAccessLog(true);
    tls.setLimitRate(4096);
    tls.setTls(certificates.certificateOf(QStringLiteral("server")),
               certificates.keyOf(QStringLiteral("server")));
    ASSERT_TRUE(tls.start(channelRoot())) << tls.errorText().toStdString();
    ASSERT_TRUE(TestSandbox::writeFile(
        configDir() + QStringLiteral("/update.ini"),
        QStringLiteral("[Channel]\nalpha=%1\nalphaRevno=%2\n[update]\ncabundle=%3\n")
            .arg(tls.url(QStringLiteral("/updater-images/client/")))
            .arg(newVersion)
            .arg(certificates.caBundle())
            .toUtf8()));
    ASSERT_TRUE(launch(install() + QStringLiteral("/update"), {}));
    const QString name = QStringLiteral("qvxclient_linux_amd64._lzma2_");
    ASSERT_TRUE(waitForLog("Queueing download: \"" + name.toUtf8() + '"'))
        << logText().toStdString();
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
    const auto requestsFor = [&](int from) {
        QList<NginxServer::Request> found;
        const QList<NginxServer::Request> all = tls.requests();
        for (int i = from; i < all.size(); ++i) {
            if (all.at(i).path == served)
                found << all.at(i);
        }
        return found;
    };
    // nginx logs the stopped request once it notices.
    ASSERT_TRUE(waitFor([&] { return requestsFor(0).size() == 1; }, 30000));
    const int before = tls.requests().size();

    int exitCode = -1;
    ASSERT_TRUE(run(tempDir() + QLatin1Char('/') + sessions.first() + QStringLiteral("/update"),
                    stepTwoArguments(), 90000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(waitForQuiet()) << logText().toStdString();
    expectInstallationOf(newVersion);
    ASSERT_TRUE(waitFor([&] { return requestsFor(before).size() == 1; }, 30000));
    const QList<NginxServer::Request> continued = requestsFor(before);
    EXPECT_EQ(continued.first().status, 206);
    EXPECT_EQ(continued.first().bytes, size - kept);
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Resuming client/%1 from byte %2").arg(name).arg(kept).toUtf8()))
        << logText().toStdString();
}

// The banner server on its fixed UDP port on loopback, answering every
// request with one reply, from a thread of its own: the test waits with
// sleeps, not an event loop.
class UdpBannerServer
{
public:
    explicit UdpBannerServer(const QByteArray &reply)
        : m_Reply(reply)
    {
        m_Socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(2009);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Bound = m_Socket >= 0 &&
                  ::bind(m_Socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (m_Bound)
            m_Thread = std::thread([this] { serve(); });
    }
    ~UdpBannerServer()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Socket >= 0)
            ::close(m_Socket);
    }
    bool isBound() const { return m_Bound; }
    int requests() const { return m_Requests; }

private:
    void serve()
    {
        while (!m_Stop) {
            pollfd ready{m_Socket, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char request[64];
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            if (::recvfrom(m_Socket, request, sizeof request, 0,
                           reinterpret_cast<sockaddr *>(&sender), &length) < 0)
                continue;
            ++m_Requests;
            ::sendto(m_Socket, m_Reply.constData(), size_t(m_Reply.size()), 0,
                     reinterpret_cast<sockaddr *>(&sender), length);
        }
    }

    QByteArray m_Reply;
    int m_Socket = -1;
    bool m_Bound = false;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Requests{0};
    std::thread m_Thread;
};

// A banner over HTTPS is checked like the channel, against the CA bundle
// update.ini names: a good certificate shows it; one the check refuses costs
// only the banner, with the reason in the log, and the update goes on.
TEST_F(TrustTest, HttpsBannerIsCheckedWithoutFailingTheUpdate)
{
    TestCertificates certificates(path(QString()));
    ASSERT_TRUE(certificates.makeCa());
    const QString images = path(QStringLiteral("banner"));
    ASSERT_TRUE(QDir().mkpath(images));
    ASSERT_TRUE(QFile::copy(QStringLiteral(QVX_SOURCE_DIR "/src/ui/resources/quorvex_logo.png"),
                            images + QStringLiteral("/banner.png")));
    struct Case
    {
        const char *name;
        bool selfSigned;
        bool shown;
    } cases[] = {{"good", false, true}, {"self-signed", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name =
            QString::fromLatin1(c.name).replace(QLatin1Char('-'), QLatin1Char('_'));
        ASSERT_TRUE(certificates.make(name, QStringLiteral("IP:127.0.0.1"), 2, c.selfSigned));
        NginxServer tls;
        tls.setAccessLog(true);
        tls.setTls(certificates.certificateOf(name), certificates.keyOf(name));
        ASSERT_TRUE(tls.start(images)) << tls.errorText().toStdString();
        const QString bannerUrl = tls.url(QStringLiteral("/banner.png"));
        UdpBannerServer banner(bannerUrl.toLatin1() + ",https://click.example/");
        ASSERT_TRUE(banner.isBound());
        ASSERT_TRUE(TestSandbox::writeFile(
            configDir() + QStringLiteral("/update.ini"),
            QStringLiteral("[update]\ncabundle=%1\n").arg(certificates.caBundle()).toUtf8()));
        ASSERT_TRUE(startServer()) << m_Server.errorText();
        ASSERT_TRUE(updateRuns()) << logText().toStdString();
        expectInstallationOf(newVersion);
        EXPECT_GE(banner.requests(), 1);
        EXPECT_EQ(logText().contains("Banner pixmap loaded"), c.shown) << logText().toStdString();
        if (c.shown) {
            EXPECT_FALSE(tls.requests().isEmpty());
        } else {
            EXPECT_TRUE(
                logText().contains("TLS certificate check failed for " + bannerUrl.toUtf8()))
                << logText().toStdString();
            EXPECT_TRUE(logText().contains("Banner download failed"));
            EXPECT_TRUE(tls.requests().isEmpty());
        }
        tls.stop();
        startAgainFromOldRelease();
    }
}

} // namespace
