#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// A deliberately bad HTTP server on loopback, run by the test's own event
// loop. What it does depends on the last path segment of the request:
//
//   ok.bin        200 with Content-Length and bodySize() bytes
//   notfound.bin  404
//   redirect.bin  302 to ok.bin
//   stall.bin     200, Content-Length bodySize(), the first 1000 bytes, then silence
//   short.bin     200, Content-Length bodySize(), half the body, then it closes
//   close.bin     closes without answering
//   empty.bin     200 with an empty body
//   nolength.bin  200 without Content-Length, the body, then it closes
//   endless.bin   200 without Content-Length, a body that never ends
//   huge.bin      200 announcing 1 TiB, then a body that never ends
//   trickle.bin   200, Content-Length bodySize(), one byte every 10 ms
//   hang.bin      reads the request and never answers
//
// Range requests ("Range: bytes=N-", N below bodySize()); without a Range
// header these all answer like ok.bin:
//
//   ranges.bin        206 with the rest of the body from N, as RFC 7233 says
//   cut.bin           like ranges.bin, but a request without a range gets
//                     half the body, then the connection closes
//   whole.bin         200 with the whole body: ranges are ignored
//   refuse.bin        416
//   wrongstart.bin    206 with the body from N + 1, and a range saying so
//   wrongtotal.bin    206 with the rest from N, but a total one byte too large
//   norangeheader.bin 206 with the rest from N, but no Content-Range
//   endless206.bin    206 for the rest from N, without Content-Length, and a
//                     body that never ends (200 likewise without a range)
//
// Connections are never reused. hits(name) counts requests per segment,
// ranges(name) lists their Range headers (empty for none). With setTls, all
// of it is served over TLS: the same faults behind a checked certificate.
class FaultyHttpServer : public QObject
{
    Q_OBJECT

public:
    FaultyHttpServer();
    ~FaultyHttpServer() override;

    // Serve HTTPS with this certificate and key (PEM files) from the next
    // start(); false when either cannot be read.
    bool setTls(const QString &certificatePath, const QString &keyPath);
    bool start();
    quint16 port() const { return m_Server.serverPort(); }
    QString baseUrl() const; // "http://127.0.0.1:<port>/", https with TLS
    int hits(const QString &name) const { return m_Hits.value(name); }
    QList<QByteArray> ranges(const QString &name) const { return m_Ranges.value(name); }
    static QByteArray body(int size);
    static int bodySize() { return 200000; }

private slots:
    void onNewConnection();

private:
    void answer(QTcpSocket *socket, const QString &name);
    // The answers of the range names; false for any other name.
    bool answerRange(QTcpSocket *socket, const QString &name, qint64 from);
    // Keeps the socket's send buffer filled until the client goes away.
    void sendForever(QTcpSocket *socket);
    void trickle(QTcpSocket *socket, const QByteArray &rest);

    // Hands out TLS sockets, whose handshake starts at once, when a
    // certificate is set; plain ones otherwise.
    class Listener : public QTcpServer
    {
    public:
        QSslCertificate certificate;
        QSslKey key;

    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    Listener m_Server;
    QHash<QString, int> m_Hits;
    QHash<QString, QList<QByteArray>> m_Ranges;
    QList<QPointer<QTcpSocket>> m_Stalled;
};
