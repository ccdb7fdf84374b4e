// The engine's side of the banner: the cached files, the lookup at the
// banner server (a UDP server of the test's own on loopback) and the image
// download with its size limit and its TLS check (nginx on loopback).
#include "session/updateengine.h"

#include "nginxserver.h"
#include "qtprinters.h"
#include "testcertificates.h"
#include "testsandbox.h"

#include "session/banner.h"
#include "shell/configuration.h"
#include "shell/tlssettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// The debug lines written while it lives (the engine runs on this thread).
class LogCapture
{
public:
    LogCapture()
    {
        s_Lines.clear();
        m_Previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_Previous); }
    QString text() const { return s_Lines.join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &line)
    {
        s_Lines << line;
    }
    static QStringList s_Lines;
    QtMessageHandler m_Previous = nullptr;
};
QStringList LogCapture::s_Lines;

QString tempFile(const char *name)
{
    return QDir::tempPath() + QLatin1Char('/') + QLatin1String(name);
}

// Answers every request on loopback port 2009 with one fixed datagram.
class BannerServer
{
public:
    explicit BannerServer(const QByteArray &reply)
    {
        m_Bound = m_Socket.bind(QHostAddress::LocalHost, Banner::serverPort);
        QObject::connect(&m_Socket, &QUdpSocket::readyRead, [this, reply] {
            while (m_Socket.hasPendingDatagrams()) {
                QHostAddress sender;
                quint16 port = 0;
                QByteArray request(int(m_Socket.pendingDatagramSize()), '\0');
                m_Socket.readDatagram(request.data(), request.size(), &sender, &port);
                ++m_Requests;
                m_Socket.writeDatagram(reply, sender, port);
            }
        });
    }
    bool isBound() const { return m_Bound; }
    int requests() const { return m_Requests; }

private:
    QUdpSocket m_Socket;
    bool m_Bound = false;
    int m_Requests = 0;
};

class BannerDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Root = new QTemporaryDir;
        for (const int size : {270000, 270001})
            TestSandbox::writeFile(s_Root->path() + QStringLiteral("/banner_%1.bin").arg(size),
                                   QByteArray(size, 'b'));
        s_Nginx = new NginxServer;
        s_NginxOk = s_Nginx->start(s_Root->path());
    }

    static void TearDownTestSuite()
    {
        delete s_Nginx;
        delete s_Root;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_NginxOk) << s_Nginx->errorText().toStdString();
        QFile::remove(tempFile("quorvex_banner.jpg"));
        QFile::remove(tempFile("quorvex_banner.txt"));
    }

    static QString bannerUrl(int size)
    {
        return s_Nginx->url(QStringLiteral("/banner_%1.bin").arg(size));
    }

    Configuration m_Config;

    static QTemporaryDir *s_Root;
    static NginxServer *s_Nginx;
    static bool s_NginxOk;
};

QTemporaryDir *BannerDownloadTest::s_Root = nullptr;
NginxServer *BannerDownloadTest::s_Nginx = nullptr;
bool BannerDownloadTest::s_NginxOk = false;

TEST_F(BannerDownloadTest, ImageOfAtMost270000BytesIsDelivered)
{
    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy found(&engine, SIGNAL(bannerFound(QByteArray, QString)));
    QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, bannerUrl(270000)),
                              Q_ARG(QString, QStringLiteral("https://click.example/")));
    ASSERT_TRUE(found.wait(10000));
    EXPECT_EQ(found.at(0).at(0).toByteArray().size(), 270000);
    EXPECT_EQ(found.at(0).at(1).toString(), QStringLiteral("https://click.example/"));

    // One byte more, and the banner is dropped as soon as the length is known.
    found.clear();
    QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, bannerUrl(270001)),
                              Q_ARG(QString, QStringLiteral("https://click.example/")));
    EXPECT_FALSE(found.wait(1500));

    // An empty or unusable URL is not even requested.
    QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, QString()),
                              Q_ARG(QString, QStringLiteral("https://click.example/")));
    EXPECT_FALSE(found.wait(300));
}

// Only the web may be named: a file:// image URL read local files and a
// FIFO blocked the window; a javascript: click URL was cached and opened.
TEST_F(BannerDownloadTest, OnlyHttpAndHttpsUrlsAreFollowed)
{
    const QString local = s_Root->path() + QStringLiteral("/banner_270000.bin");
    const QString good = bannerUrl(270000);
    const QString click = QStringLiteral("https://click.example/");
    const std::pair<QString, QString> rejected[] = {
        {QUrl::fromLocalFile(local).toString(), click},
        {good, QStringLiteral("javascript:alert(1)")},
        {good, QStringLiteral("file:///etc/passwd")},
        {QStringLiteral("ftp://127.0.0.1/banner.jpg"), click},
    };
    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy found(&engine, SIGNAL(bannerFound(QByteArray, QString)));
    for (const auto &urls : rejected)
        QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, urls.first),
                                  Q_ARG(QString, urls.second));
    // A download in progress makes later replies wait their turn, so had any
    // of those been followed, this one would be dropped.
    QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, good),
                              Q_ARG(QString, QStringLiteral("http://click.example/ok")));
    ASSERT_TRUE(found.wait(10000));
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.at(0).at(1).toString(), QStringLiteral("http://click.example/ok"));
}

// A banner over HTTPS is checked as the channel is, against the system's
// store and the CA bundle update.ini names. A refused certificate, like an
// error page, costs only the banner: nothing is delivered (so nothing is
// shown or cached), and the log says why.
TEST_F(BannerDownloadTest, HttpsBannerIsCheckedLikeTheChannel)
{
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QTemporaryDir dir;
    TestCertificates certificates(dir.path());
    ASSERT_TRUE(certificates.makeCa());
    ASSERT_TRUE(
        TestSandbox::writeFile(configDir() + QStringLiteral("update.ini"),
                               "[update]\ncabundle=" + certificates.caBundle().toUtf8() + '\n'));
    ASSERT_EQ(TlsSettings::applyCaBundle(), 1);
    struct Case
    {
        const char *name;
        QString altName;
        bool selfSigned;
        QString path;
        QByteArray reason; // empty: delivered
    };
    const Case cases[] = {
        {"good", QStringLiteral("IP:127.0.0.1"), false, QStringLiteral("/banner_270000.bin"), {}},
        {"wrong host", QStringLiteral("DNS:banner.example.com"), false,
         QStringLiteral("/banner_270000.bin"),
         "TLS certificate check failed for https://127.0.0.1:"},
        {"self-signed", QStringLiteral("IP:127.0.0.1"), true, QStringLiteral("/banner_270000.bin"),
         "TLS certificate check failed for https://127.0.0.1:"},
        {"error page", QStringLiteral("IP:127.0.0.1"), false, QStringLiteral("/no_such_banner.jpg"),
         "Banner download failed:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name =
            QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'));
        ASSERT_TRUE(certificates.make(name, c.altName, 2, c.selfSigned));
        NginxServer tls;
        tls.setTls(certificates.certificateOf(name), certificates.keyOf(name));
        ASSERT_TRUE(tls.start(s_Root->path())) << tls.errorText().toStdString();
        LogCapture log;
        UpdateEngine engine(&m_Config, nullptr);
        QSignalSpy found(&engine, SIGNAL(bannerFound(QByteArray, QString)));
        QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, tls.url(c.path)),
                                  Q_ARG(QString, QStringLiteral("https://click.example/")));
        if (c.reason.isEmpty()) {
            ASSERT_TRUE(found.wait(10000)) << log.text().toStdString();
            EXPECT_EQ(found.at(0).at(0).toByteArray(), QByteArray(270000, 'b'));
            continue;
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return log.text().contains(QStringLiteral("Banner download failed")); }, 10000))
            << log.text().toStdString();
        EXPECT_TRUE(log.text().contains(QString::fromLatin1(c.reason))) << log.text().toStdString();
        QCoreApplication::processEvents();
        EXPECT_EQ(found.count(), 0);
    }
    QSslConfiguration::setDefaultConfiguration(before);
    QFile::remove(configDir() + QStringLiteral("update.ini"));
}

TEST_F(BannerDownloadTest, LookupAndDownloadWhenNothingIsCached)
{
    const QByteArray reply = bannerUrl(270000).toLatin1() + ",https://click.example/x";
    BannerServer server(reply);
    ASSERT_TRUE(server.isBound());
    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy found(&engine, SIGNAL(bannerFound(QByteArray, QString)));
    engine.getBanner();
    ASSERT_TRUE(found.wait(10000));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(found.at(0).at(0).toByteArray(), QByteArray(270000, 'b'));
    EXPECT_EQ(found.at(0).at(1).toString(), QStringLiteral("https://click.example/x"));
}

TEST_F(BannerDownloadTest, CachedFilesAreUsedWithoutAnyNetwork)
{
    BannerServer server(bannerUrl(270000).toLatin1() + ",https://never");
    ASSERT_TRUE(server.isBound());
    ASSERT_TRUE(TestSandbox::writeFile(tempFile("quorvex_banner.jpg"), "cached image"));
    ASSERT_TRUE(TestSandbox::writeFile(tempFile("quorvex_banner.txt"),
                                       "https%3A%2F%2Fexample.org%2F%C3%A4"));
    UpdateEngine engine(&m_Config, nullptr);
    QSignalSpy found(&engine, SIGNAL(bannerFound(QByteArray, QString)));
    engine.getBanner();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.at(0).at(0).toByteArray(), QByteArray("cached image"));
    EXPECT_EQ(found.at(0).at(1).toString(), QStringLiteral("https://example.org/ä"));
    // No lookup object exists, so nothing can ask the server later.
    QCoreApplication::processEvents();
    EXPECT_TRUE(engine.findChildren<Banner *>().isEmpty());
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(found.size(), 1);

    // Half a cache (no click URL) is no cache.
    QFile::remove(tempFile("quorvex_banner.txt"));
    UpdateEngine other(&m_Config, nullptr);
    QSignalSpy otherFound(&other, SIGNAL(bannerFound(QByteArray, QString)));
    other.getBanner();
    ASSERT_TRUE(otherFound.wait(10000));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(otherFound.at(0).at(1).toString(), QStringLiteral("https://never"));
}

} // namespace
