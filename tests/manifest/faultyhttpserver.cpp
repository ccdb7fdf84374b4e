/*
 * Runs a loopback HTTP or HTTPS server whose answer to each request is picked by the last path
 * segment, so tests can watch a client meet broken responses. Listener hands out plain or TLS
 * sockets, and onNewConnection gathers each request header and records the hit and its Range
 * value. An open-ended range goes to answerRange first, and anything it declines falls back to
 * answer. Sockets left open on purpose are kept in m_Stalled, which the destructor aborts.
 */
#include "faultyhttpserver.h"

#include <QFile>
#include <QSslSocket>

#include <memory>

FaultyHttpServer::FaultyHttpServer()
{
    connect(&m_Server, &QTcpServer::newConnection, this, &FaultyHttpServer::onNewConnection);
}

// Aborts every stalled socket still alive; the QPointers of sockets already deleted after a
// disconnect read as null and are skipped.
FaultyHttpServer::~FaultyHttpServer()
{
    for (const QPointer<QTcpSocket> &socket : qAsConst(m_Stalled)) {
        if (socket)
            socket->abort();
    }
}

// Fails when either file cannot be opened or either PEM cannot be parsed; Listener reads the
// stored certificate and key on each new connection.
bool FaultyHttpServer::setTls(const QString &certificatePath, const QString &keyPath)
{
    QFile certificate(certificatePath);
    QFile key(keyPath);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    m_Server.certificate = QSslCertificate(&certificate, QSsl::Pem);
    const QByteArray keyBytes = key.readAll();
    // The key type is not given, so an EC parse is tried first and RSA only when that yields a
    // null key.
    m_Server.key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
    if (m_Server.key.isNull())
        m_Server.key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
    return !m_Server.certificate.isNull() && !m_Server.key.isNull();
}

bool FaultyHttpServer::start()
{
    // Port 0 lets the system choose a free port, which port() and baseUrl() report afterwards.
    return m_Server.listen(QHostAddress::LocalHost, 0);
}

QString FaultyHttpServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2/")
        .arg(m_Server.certificate.isNull() ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(port());
}

void FaultyHttpServer::Listener::incomingConnection(qintptr descriptor)
{
    // Without a certificate the base class queues an ordinary QTcpSocket.
    if (certificate.isNull()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    // Parented to the listener until onNewConnection reparents it; if the descriptor cannot be
    // taken the socket is deleted and the connection dropped.
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    // No client certificate is asked for.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    addPendingConnection(socket);
    // The handshake starts only after the socket is queued, and readyRead then delivers decrypted
    // request bytes.
    socket->startServerEncryption();
}

// A fixed pattern that tests can rebuild to check content and offsets, e.g. byte 1000 is (7000 +
// 1) & 0xff = 89; the i / 977 term stops the pattern repeating every 256 bytes.
QByteArray FaultyHttpServer::body(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 977) & 0xff);
    return data;
}

void FaultyHttpServer::onNewConnection()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket *socket = m_Server.nextPendingConnection()) {
        socket->setParent(this);
        // Shared so the buffer lives as long as the readyRead lambda that copies it.
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, request]() {
            // Once the header is complete, any further bytes from the client are ignored.
            if (request->contains("\r\n\r\n"))
                return;
            request->append(socket->readAll());
            if (!request->contains("\r\n\r\n"))
                return;
            // From "GET /dir/ok.bin HTTP/1.1" the second word "/dir/ok.bin" yields the name
            // "ok.bin"; a query string would stay part of the name.
            const QList<QByteArray> words = request->left(request->indexOf("\r\n")).split(' ');
            const QByteArray path = words.size() > 1 ? words.at(1) : QByteArray();
            const QString name = QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1));
            // Counted before answering, so unknown names are counted too.
            ++m_Hits[name];
            QByteArray range;
            // Header names are matched case-insensitively; trimmed() also drops the '\r' left by
            // splitting on '\n'.
            for (const QByteArray &line : request->split('\n')) {
                if (line.toLower().startsWith("range:"))
                    range = line.mid(6).trimmed();
            }
            // An empty entry records a request without a Range header.
            m_Ranges[name].append(range);
            qint64 from = -1;
            // "bytes=100-" gives from = 100; closed ranges such as "bytes=0-99" and suffix ranges
            // keep from = -1 and get the full answer.
            if (range.startsWith("bytes=") && range.endsWith('-'))
                from = range.mid(6, range.size() - 7).toLongLong();
            if (from < 0 || from >= bodySize() || !answerRange(socket, name, from))
                answer(socket, name);
        });
        // Deleted once the client disconnects; the QPointers in m_Stalled then turn null.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FaultyHttpServer::answer(QTcpSocket *socket, const QString &name)
{
    const QByteArray full = body(bodySize());
    const QByteArray length = QByteArray::number(full.size());
    // With close false the socket stays open, for answers that keep writing or stall.
    auto respond = [socket](const QByteArray &head, const QByteArray &content, bool close) {
        socket->write(head + "\r\n\r\n" + content);
        if (close)
            socket->disconnectFromHost();
    };
    // Without a usable range, these names answer exactly like ok.bin.
    static const QStringList rangeNames = {
        QStringLiteral("ranges.bin"),     QStringLiteral("whole.bin"),
        QStringLiteral("refuse.bin"),     QStringLiteral("wrongstart.bin"),
        QStringLiteral("wrongtotal.bin"), QStringLiteral("norangeheader.bin")};
    if (name == QLatin1String("cut.bin")) {
        respond("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + length,
                full.left(full.size() / 2), true);
    } else if (name == QLatin1String("endless206.bin")) {
        respond("HTTP/1.1 200 OK\r\nConnection: close", QByteArray(), false);
        sendForever(socket);
    } else if (name == QLatin1String("ok.bin") || rangeNames.contains(name)) {
        respond("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + length, full, true);
    } else if (name == QLatin1String("notfound.bin")) {
        respond("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 9", "not found",
                true);
    } else if (name == QLatin1String("redirect.bin")) {
        respond("HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: ok.bin\r\n"
                "Content-Length: 0",
                QByteArray(), true);
    } else if (name == QLatin1String("stall.bin")) {
        // No Connection: close, so the client waits for the remaining bytes that never come.
        respond("HTTP/1.1 200 OK\r\nContent-Length: " + length, full.left(1000), false);
        m_Stalled.append(socket);
    } else if (name == QLatin1String("short.bin")) {
        respond("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + length,
                full.left(full.size() / 2), true);
    } else if (name == QLatin1String("empty.bin")) {
        respond("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0", QByteArray(), true);
    } else if (name == QLatin1String("nolength.bin")) {
        respond("HTTP/1.1 200 OK\r\nConnection: close", full, true);
    } else if (name == QLatin1String("endless.bin")) {
        respond("HTTP/1.1 200 OK\r\nConnection: close", QByteArray(), false);
        sendForever(socket);
    } else if (name == QLatin1String("huge.bin")) {
        // Announces 2^40 bytes, far beyond what the test will receive.
        respond("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1099511627776",
                QByteArray(), false);
        sendForever(socket);
    } else if (name == QLatin1String("trickle.bin")) {
        respond("HTTP/1.1 200 OK\r\nContent-Length: " + length, QByteArray(), false);
        trickle(socket, full);
    } else if (name == QLatin1String("hang.bin")) {
        // The request is read but nothing is written, and the socket stays open.
        m_Stalled.append(socket);
    } else {
        // Any other name loses its connection without a response.
        socket->abort();
    }
}

bool FaultyHttpServer::answerRange(QTcpSocket *socket, const QString &name, qint64 from)
{
    const QByteArray full = body(bodySize());
    const QByteArray total = QByteArray::number(full.size());
    // Sends the body from first to the end with its true length, adding Content-Range only when
    // one is given.
    const auto partial = [&](qint64 first, const QByteArray &contentRange) {
        const QByteArray content = full.mid(int(first));
        QByteArray head = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(content.size());
        if (!contentRange.isEmpty())
            head += "\r\nContent-Range: " + contentRange;
        socket->write(head + "\r\n\r\n" + content);
        socket->disconnectFromHost();
    };
    const QByteArray last = QByteArray::number(full.size() - 1);
    // E.g. from = 100 gives "bytes 100-199999/" and the content is then 199900 bytes long.
    const QByteArray rest = "bytes " + QByteArray::number(from) + '-' + last + '/';
    if (name == QLatin1String("ranges.bin") || name == QLatin1String("cut.bin")) {
        partial(from, rest + total);
    } else if (name == QLatin1String("whole.bin")) {
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + total +
                      "\r\n\r\n" + full);
        socket->disconnectFromHost();
    } else if (name == QLatin1String("refuse.bin")) {
        socket->write("HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\n"
                      "Content-Range: bytes */" +
                      total + "\r\nContent-Length: 0\r\n\r\n");
        socket->disconnectFromHost();
    } else if (name == QLatin1String("wrongstart.bin")) {
        // Content and range both start one byte late, so the header agrees with the body but not
        // with the request.
        partial(from + 1, "bytes " + QByteArray::number(from + 1) + '-' + last + '/' + total);
    } else if (name == QLatin1String("wrongtotal.bin")) {
        // Reports a total of 200001 for a 200000-byte body.
        partial(from, rest + QByteArray::number(full.size() + 1));
    } else if (name == QLatin1String("norangeheader.bin")) {
        partial(from, QByteArray());
    } else if (name == QLatin1String("endless206.bin")) {
        socket->write("HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: " +
                      rest + total + "\r\n\r\n");
        sendForever(socket);
    } else {
        return false;
    }
    return true;
}

void FaultyHttpServer::sendForever(QTcpSocket *socket)
{
    // Kept so the destructor can abort it, as the client may never close.
    m_Stalled.append(socket);
    const QByteArray chunk = body(65536);
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        // A TLS socket reports bytesWritten from inside its own flush, which
        // a refill there would keep busy for ever; its backlog is checked
        // from a timer instead, the encrypted bytes counted.
        auto *timer = new QTimer(tls);
        connect(timer, &QTimer::timeout, tls, [tls, chunk]() {
            while (tls->state() == QAbstractSocket::ConnectedState &&
                   tls->bytesToWrite() + tls->encryptedBytesToWrite() < 4 * chunk.size())
                tls->write(chunk);
        });
        timer->start(1);
        return;
    }
    auto refill = [socket, chunk]() {
        // Keeps at most four 64 KiB chunks (262144 bytes) queued, so memory stays bounded however
        // long the client reads.
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < 4 * chunk.size())
            socket->write(chunk);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    // The first call fills the buffer; later bytesWritten signals top it up.
    refill();
}

void FaultyHttpServer::trickle(QTcpSocket *socket, const QByteArray &rest)
{
    m_Stalled.append(socket);
    auto *timer = new QTimer(socket);
    // Shared by the timer lambda so the count of bytes sent survives between ticks.
    auto sent = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, socket, [socket, rest, sent]() {
        if (*sent < rest.size() && socket->state() == QAbstractSocket::ConnectedState)
            socket->write(rest.mid((*sent)++, 1));
    });
    // One byte every 10 ms, so the 200000-byte body would take about 2000 seconds; the timer is a
    // child of the socket and dies with it.
    timer->start(10);
}
