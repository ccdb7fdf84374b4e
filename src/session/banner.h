#pragma once

#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QUdpSocket>

// Asks the banner server over UDP where the advertisement banner lives.
//
// One request datagram (0x01 0x01) goes to port 2009 of the server's first IPv4
// address; the reply names the image URL and the click-through URL, joined by
// one comma. Without a reply within five seconds the request is repeated once,
// then the banner is given up. Every failure is only logged: nothing in the
// update depends on the banner.
class Banner : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Banner)

public:
    static constexpr quint16 serverPort = 2009;
    static constexpr int replyTimeoutMs = 5000;
    static constexpr int replyBufferSize = 1024;

    // A reply datagram: Latin-1 text of exactly two fields separated by one
    // comma, the image URL and the click URL. False for anything else.
    static bool parseReply(const QByteArray &datagram, QString *bannerUrl, QString *clickUrl);

    // host defaults to the banner server compiled into the program.
    explicit Banner(QObject *parent = nullptr);
    Banner(const QString &host, QObject *parent);

    // Starts the host lookup; the request follows once the host is resolved.
    void run();

    // How long each request waits for its reply (replyTimeoutMs unless a test
    // shortens it). Takes effect at the next request.
    void setReplyTimeoutMs(int ms) { m_ReplyTimeoutMs = ms; }
    // Whether the lookup is over: a reply came, the host did not resolve to
    // an IPv4 address, the socket failed, or the repeated request went
    // unanswered. Nothing happens after that.
    bool hasEnded() const { return m_Ended; }

signals:
    void bannerFound(const QString &bannerUrl, const QString &clickUrl);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void onResolved(const QHostInfo &hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

private:
    void sendRequest();
    void end();

    QUdpSocket *m_socket;
    QBasicTimer m_Timer;
    QHostAddress m_Address;
    int m_Retries = 0;
    int m_ReplyTimeoutMs = replyTimeoutMs;
    bool m_Ended = false;
    QString m_Host;
};
