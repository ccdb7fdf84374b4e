#include "session/banner.h"

#include "qtprinters.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A banner server on loopback port 2009 that answers each request with the
// datagram it was given, or stays silent. It listens on 127.0.0.2, not on the
// 127.0.0.1 that a real updater started by another test asks.
class FakeBannerServer : public QObject
{
public:
    explicit FakeBannerServer(
        const QHostAddress &address = QHostAddress(QStringLiteral("127.0.0.2")))
    {
        m_Bound = m_Socket.bind(address, Banner::serverPort);
        connect(&m_Socket, &QUdpSocket::readyRead, this, [this] {
            while (m_Socket.hasPendingDatagrams()) {
                QHostAddress sender;
                quint16 port = 0;
                QByteArray request(int(m_Socket.pendingDatagramSize()), '\0');
                m_Socket.readDatagram(request.data(), request.size(), &sender, &port);
                m_Requests.push_back({request, m_Clock.elapsed(), port});
                if (!m_Reply.isNull())
                    m_Socket.writeDatagram(m_Reply, sender, port);
            }
        });
        m_Clock.start();
    }

    bool isBound() const { return m_Bound; }
    QUdpSocket &socket() { return m_Socket; }
    void setReply(const QByteArray &reply) { m_Reply = reply; }

    struct Request
    {
        QByteArray bytes;
        qint64 atMs;
        quint16 port; // the banner's own
    };
    const std::vector<Request> &requests() const { return m_Requests; }

private:
    QUdpSocket m_Socket;
    QElapsedTimer m_Clock;
    QByteArray m_Reply;
    std::vector<Request> m_Requests;
    bool m_Bound = false;
};

struct ReplyCase
{
    const char *name;
    QByteArray reply;
    bool found;
    QString bannerUrl;
    QString clickUrl;
};

class BannerReplyTest : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(BannerReplyTest, ReadsTheReply)
{
    const ReplyCase &c = GetParam();
    FakeBannerServer server;
    ASSERT_TRUE(server.isBound());
    server.setReply(c.reply);

    Banner banner(QStringLiteral("127.0.0.2"), nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(QTest::qWaitFor([&banner] { return banner.hasEnded(); }, 10000));
    if (c.found) {
        ASSERT_EQ(found.count(), 1);
        EXPECT_EQ(found.at(0).at(0).toString(), c.bannerUrl);
        EXPECT_EQ(found.at(0).at(1).toString(), c.clickUrl);
    } else {
        EXPECT_EQ(found.count(), 0);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().bytes, QByteArray("\x01\x01", 2));
}

const QByteArray longReply =
    QByteArray(10, 'A') + ',' + QByteArray(1100, 'B') + ',' + QByteArray(888, 'C');

INSTANTIATE_TEST_SUITE_P(
    Replies, BannerReplyTest,
    ::testing::Values(ReplyCase{"TwoUrls", "http://b/banner.jpg,http://b/click?x=1%20y", true,
                                QStringLiteral("http://b/banner.jpg"),
                                QStringLiteral("http://b/click?x=1%20y")},
                      ReplyCase{"LeadingComma", ",http://b/click", true, QString(),
                                QStringLiteral("http://b/click")},
                      ReplyCase{"Latin1", "http://b/\xe9.jpg, x ", true,
                                QStringLiteral("http://b/\u00e9.jpg"), QStringLiteral(" x ")},
                      ReplyCase{"NoComma", "http://b/banner.jpg", false, {}, {}},
                      ReplyCase{"TwoCommas", "a,b,c", false, {}, {}},
                      // Only the first 1024 bytes count: the second comma lies beyond them.
                      ReplyCase{"CutTo1024Bytes", longReply, true, QString(10, QLatin1Char('A')),
                                QString(1013, QLatin1Char('B'))}),
    [](const ::testing::TestParamInfo<ReplyCase> &row) { return row.param.name; });

// A reply counts only from the address and port the request went to; a
// datagram from anywhere else is dropped, and the real reply still counts.
TEST(BannerTest, RepliesFromElsewhereAreIgnored)
{
    FakeBannerServer server;
    ASSERT_TRUE(server.isBound());
    Banner banner(QStringLiteral("127.0.0.2"), nullptr);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requests().empty(); }, 3000));
    const quint16 bannerPort = server.requests().front().port;

    // Same address, other port; other address, same port.
    QUdpSocket otherPort;
    ASSERT_TRUE(otherPort.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    QUdpSocket otherAddress;
    ASSERT_TRUE(otherAddress.bind(QHostAddress(QStringLiteral("127.0.0.3")), Banner::serverPort));
    for (QUdpSocket *rogue : {&otherPort, &otherAddress})
        rogue->writeDatagram("http://evil/a.jpg,http://evil/", QHostAddress::LocalHost, bannerPort);
    // The real server answers last: its reply is the one reported.
    server.socket().writeDatagram("http://b/a.jpg,http://b/", QHostAddress::LocalHost, bannerPort);
    ASSERT_TRUE(found.wait(3000));
    EXPECT_EQ(found.at(0).at(0).toString(), QStringLiteral("http://b/a.jpg"));
}

// With a shortened reply time: the repeat comes no earlier than that time
// after the first request, and after it the lookup ends with no third.
TEST(BannerTest, SilentServerGetsExactlyOneRepeat)
{
    constexpr int replyTimeoutMs = 500;
    FakeBannerServer server;
    ASSERT_TRUE(server.isBound());
    Banner banner(QStringLiteral("127.0.0.2"), nullptr);
    banner.setReplyTimeoutMs(replyTimeoutMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(QTest::qWaitFor([&banner] { return banner.hasEnded(); }, 10000));
    // A request sent before the end has reached the server by now: both
    // ends of the exchange run on this thread, and the socket was written
    // before the end was recorded.
    QCoreApplication::processEvents();

    ASSERT_EQ(server.requests().size(), 2u);
    const qint64 gap = server.requests()[1].atMs - server.requests()[0].atMs;
    EXPECT_GE(gap, replyTimeoutMs - 100);
    EXPECT_EQ(found.count(), 0);
}

TEST(BannerTest, IPv6OnlyHostGetsNoRequest)
{
    FakeBannerServer server6(QHostAddress::LocalHostIPv6);
    Banner banner(QStringLiteral("::1"), nullptr);
    banner.run();
    ASSERT_TRUE(QTest::qWaitFor([&banner] { return banner.hasEnded(); }, 10000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(server6.requests().empty());
}

TEST(BannerTest, UnknownHostGetsNoRequest)
{
    FakeBannerServer server;
    Banner banner(QStringLiteral("no-such-host.invalid"), nullptr);
    banner.run();
    ASSERT_TRUE(QTest::qWaitFor([&banner] { return banner.hasEnded(); }, 30000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
