// The one-shot downloader thread of the version query, against nginx and a
// server that misbehaves, over plain HTTP and over TLS.
#include "faultyhttpserver.h"
#include "manifest/httpdownloader.h"
#include "nginxserver.h"
#include "shell/configuration.h"
#include "shell/tlssettings.h"
#include "testcertificates.h"
#include "testsandbox.h"
#include "testwait.h"

#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

namespace {

struct Received
{
    QList<QByteArray> bodies;
    QList<QThread *> threads;
    QStringList reasons; // download_failed, in order
};

// Starts a downloader and waits until it has deleted itself.
Received fetch(const QString &url, qint64 maxBytes = -1, int timeoutMs = -1)
{
    // The downloader is created with new and is never deleted here; the QPointer below is how the
    // test learns that it has deleted itself.
    auto *downloader = new HTTPDownloader(QNetworkRequest(QUrl(url)));
    // A negative maxBytes leaves the downloader's own limits in place, and timeoutMs is only
    // passed along together with a byte limit.
    if (maxBytes >= 0)
        downloader->setLimits(maxBytes, timeoutMs);
    // QPointer turns null once the object is destroyed, and that is the only end-of-run condition
    // this helper waits for.
    QPointer<HTTPDownloader> alive(downloader);
    Received received;
    // Connecting through a local context object queues any signal sent from another thread onto
    // this one. It also cuts the connections when receiver is destroyed, which happens before
    // received, so the lambdas never touch a dead reference.
    QObject receiver;
    QObject::connect(downloader, &HTTPDownloader::download_available, &receiver,
                     [&received](const QByteArray &data) {
                         received.bodies << data;
                         received.threads << QThread::currentThread();
                     });
    QObject::connect(downloader, &HTTPDownloader::download_failed, &receiver,
                     [&received](const QString &reason) {
                         // Told before the empty answer, never after it.
                         EXPECT_TRUE(received.bodies.isEmpty());
                         received.reasons << reason;
                     });
    downloader->start();
    // qWaitFor runs the event loop while polling, for up to 60000 ms. EXPECT is used because
    // gtest's ASSERT_* only compiles in void functions.
    EXPECT_TRUE(QTest::qWaitFor([&alive]() { return alive.isNull(); }, 60000));
    // Any late signal is delivered now and lands in received, so the callers' count checks would
    // catch a second body or a late reason.
    drainEvents(); // nothing else may arrive afterwards
    return received;
}

TEST(HTTPDownloaderTest, DeliversBodyOnceOnCreatorThread)
{
    QTemporaryDir root;
    // The length is given explicitly, so the array holds exactly these bytes and the check
    // compares raw binary content, not text.
    const QByteArray message("\x0a\x05stable\x10\x03", 10);
    ASSERT_TRUE(TestSandbox::writeFile(root.filePath(QStringLiteral("qvx-client-2")), message));
    NginxServer server;
    ASSERT_TRUE(server.start(root.path())) << server.errorText().toStdString();

    Received ok = fetch(server.url(QStringLiteral("/qvx-client-2")));
    ASSERT_EQ(ok.bodies.size(), 1);
    EXPECT_EQ(ok.bodies.first(), message);
    // The body must reach the thread that called fetch, which here is the test's main thread.
    EXPECT_EQ(ok.threads.first(), QThread::currentThread());

    // A failed request (here: 404) yields one empty array.
    Received missing = fetch(server.url(QStringLiteral("/nothing")));
    ASSERT_EQ(missing.bodies.size(), 1);
    EXPECT_TRUE(missing.bodies.first().isEmpty());

    // So does a server that is not there at all.
    const QString gone = server.url(QStringLiteral("/qvx-client-2"));
    server.stop();
    Received refused = fetch(gone);
    ASSERT_EQ(refused.bodies.size(), 1);
    EXPECT_TRUE(refused.bodies.first().isEmpty());
}

// An answer that is too long, never ends or never comes is a failed request:
// one empty array, and the thread ends.
TEST(HTTPDownloaderTest, OversizedOrMissingAnswerFails)
{
    FaultyHttpServer server;
    ASSERT_TRUE(server.start());
    // With a 100000-byte limit even ok.bin fails, so its body is larger than that. The 500 ms
    // timeout keeps hang.bin's case short.
    for (const char *name : {"endless.bin", "huge.bin", "ok.bin", "hang.bin"}) {
        SCOPED_TRACE(name);
        Received received = fetch(server.baseUrl() + QLatin1String(name), 100000, 500);
        ASSERT_EQ(received.bodies.size(), 1);
        EXPECT_TRUE(received.bodies.first().isEmpty());
    }
    // Within the limits the body arrives whole.
    Received ok = fetch(server.baseUrl() + QStringLiteral("ok.bin"), 300000, 30000);
    ASSERT_EQ(ok.bodies.size(), 1);
    EXPECT_EQ(ok.bodies.first(), FaultyHttpServer::body(FaultyHttpServer::bodySize()));
}

// A failed request says what happened, once, before its empty answer; a
// request that succeeded says nothing.
TEST(HTTPDownloaderTest, FailureSaysWhatHappened)
{
    QTemporaryDir root;
    ASSERT_TRUE(TestSandbox::writeFile(root.filePath(QStringLiteral("qvx-client-2")), "v"));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(root.path())) << nginx.errorText().toStdString();
    FaultyHttpServer faulty;
    ASSERT_TRUE(faulty.start());
    QString gone;
    {
        // This server lives only until the closing brace, leaving a URL nobody listens on.
        NginxServer stopped;
        ASSERT_TRUE(stopped.start(root.path()));
        gone = stopped.url(QStringLiteral("/qvx-client-2"));
    }
    const struct
    {
        QString url;
        qint64 maxBytes;
        int timeoutMs;
        QString reason; // empty: none
    } cases[] = {
        {nginx.url(QStringLiteral("/qvx-client-2")), 1000, 30000, {}},
        {nginx.url(QStringLiteral("/nothing")), 1000, 30000,
         nginx.url(QStringLiteral("/nothing")) + QStringLiteral(" answered HTTP 404 Not Found")},
        {gone, 1000, 30000, gone + QStringLiteral(" refused the connection")},
        {faulty.baseUrl() + QStringLiteral("huge.bin"), 100000, 30000,
         QStringLiteral("The answer of %1huge.bin is larger than 100000 bytes")
             .arg(faulty.baseUrl())},
        {faulty.baseUrl() + QStringLiteral("hang.bin"), 100000, 500,
         faulty.baseUrl() + QStringLiteral("hang.bin did not answer within 0.5 s")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const Received received = fetch(c.url, c.maxBytes, c.timeoutMs);
        ASSERT_EQ(received.bodies.size(), 1);
        // A case succeeds exactly when it expects no reason: a non-empty body goes with zero
        // reasons, and an empty body with exactly one reason.
        EXPECT_EQ(received.bodies.first().isEmpty(), !c.reason.isEmpty());
        EXPECT_EQ(received.reasons, c.reason.isEmpty() ? QStringList() : QStringList{c.reason});
    }
}

// Over TLS the limits hold the same, and a refused certificate fails the
// query with its reasons, not just "handshake failed".
TEST(HTTPDownloaderTest, OverTlsTheLimitsHoldAndARefusedCertificateIsNamed)
{
    // The process-wide SSL default is saved and restored at the end, so the CA bundle applied
    // below does not leak into other tests.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QTemporaryDir dir;
    TestCertificates certificates(dir.path());
    ASSERT_TRUE(certificates.makeCa());
    ASSERT_TRUE(
        certificates.make(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), 2, false));
    ASSERT_TRUE(certificates.make(QStringLiteral("wronghost"),
                                  QStringLiteral("DNS:versions.example.com"), 2, false));
    // update.ini points at the test CA, so the downloader can check the server's certificate
    // instead of rejecting an unknown issuer.
    ASSERT_TRUE(
        TestSandbox::writeFile(configDir() + QStringLiteral("update.ini"),
                               "[update]\ncabundle=" + certificates.caBundle().toUtf8() + '\n'));
    ASSERT_EQ(TlsSettings::applyCaBundle(), 1);
    FaultyHttpServer server;
    ASSERT_TRUE(server.setTls(certificates.certificateOf(QStringLiteral("server")),
                              certificates.keyOf(QStringLiteral("server"))));
    ASSERT_TRUE(server.start());
    FaultyHttpServer wrongHost;
    ASSERT_TRUE(wrongHost.setTls(certificates.certificateOf(QStringLiteral("wronghost")),
                                 certificates.keyOf(QStringLiteral("wronghost"))));
    ASSERT_TRUE(wrongHost.start());
    const QString base = server.baseUrl();
    // This confirms setTls took effect, so every case below really runs over TLS.
    ASSERT_TRUE(base.startsWith(QStringLiteral("https://")));
    const struct
    {
        QString url;
        qint64 maxBytes;
        int timeoutMs;
        QString reason; // empty: the body arrives whole
    } cases[] = {
        {base + QStringLiteral("ok.bin"), 300000, 30000, {}},
        {base + QStringLiteral("huge.bin"), 100000, 30000,
         QStringLiteral("The answer of %1huge.bin is larger than 100000 bytes").arg(base)},
        {base + QStringLiteral("endless.bin"), 100000, 30000,
         QStringLiteral("The answer of %1endless.bin is larger than 100000 bytes").arg(base)},
        {base + QStringLiteral("ok.bin"), 100000, 30000,
         QStringLiteral("The answer of %1ok.bin is larger than 100000 bytes").arg(base)},
        {base + QStringLiteral("hang.bin"), 100000, 500,
         base + QStringLiteral("hang.bin did not answer within 0.5 s")},
        {wrongHost.baseUrl() + QStringLiteral("ok.bin"), 300000, 30000,
         QStringLiteral("TLS certificate check failed for %1ok.bin: ").arg(wrongHost.baseUrl())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const Received received = fetch(c.url, c.maxBytes, c.timeoutMs);
        ASSERT_EQ(received.bodies.size(), 1);
        if (c.reason.isEmpty()) {
            EXPECT_EQ(received.bodies.first(),
                      FaultyHttpServer::body(FaultyHttpServer::bodySize()));
            EXPECT_TRUE(received.reasons.isEmpty())
                << received.reasons.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        EXPECT_TRUE(received.bodies.first().isEmpty());
        ASSERT_EQ(received.reasons.size(), 1);
        // Matching by prefix lets the certificate case carry its variable error list while the
        // other cases still match in full.
        EXPECT_TRUE(received.reasons.first().startsWith(c.reason))
            << received.reasons.first().toStdString();
    }
    // Zero hits shows the connection was dropped during the handshake, before any HTTP request
    // reached the server.
    EXPECT_EQ(wrongHost.hits(QStringLiteral("ok.bin")), 0);
    QSslConfiguration::setDefaultConfiguration(before);
    // The ini is removed so later tests in the same config directory do not pick up this CA
    // bundle.
    QFile::remove(configDir() + QStringLiteral("update.ini"));
}

} // namespace
