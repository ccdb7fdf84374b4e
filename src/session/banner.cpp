/*
 * Looks up the banner server, sends a two-byte request from an ephemeral UDP port to its first
 * IPv4 address, and waits on a precise timer for the reply. A timeout resends the request once.
 * The second timeout, a failed lookup, a socket error or a reply from the server ends the exchange
 * through end(), which stops the timer and sets the ended flag. Datagrams from any other address
 * or port are ignored.
 */
#include "banner.h"

#include "shell/appglobals.h"
#include "shell/inputlimits.h"

#include <QDebug>
#include <QTimerEvent>

Banner::Banner(QObject *parent)
    : Banner(AppGlobals::bannerServerHost(), parent)
{
}

Banner::Banner(const QString &host, QObject *parent)
    : QObject(parent)
    , m_socket(new QUdpSocket(this))
    , m_Host(host)
{
    qDebug() << "Creating Banner";
    // Port 0 lets the system choose a free local port; the reply comes back to that port.
    m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    QHostInfo::lookupHost(m_Host, this, SLOT(onResolved(QHostInfo)));
}

void Banner::onResolved(const QHostInfo &hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << int(hostInfo.error());
    if (hostInfo.error() != QHostInfo::NoError) {
        end();
        return;
    }
    const QList<QHostAddress> addresses = hostInfo.addresses();
    if (addresses.isEmpty()) {
        end();
        return;
    }
    m_Address.clear();
    // Only an IPv4 address is taken, matching the IPv4 bind. A host that resolves to IPv6
    // addresses alone ends the exchange.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_Address = address;
            break;
        }
    }
    if (!m_Address.isNull())
        sendRequest();
    else
        end();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_Address;
    static const QByteArray request("\x01\x01", 2);
    // writeDatagram returns the number of bytes sent, or -1; anything other than 2 ends the
    // exchange without a retry.
    if (m_socket->writeDatagram(request, m_Address, serverPort) == request.size()) {
        m_Timer.start(m_ReplyTimeoutMs, Qt::PreciseTimer, this);
    } else {
        qDebug() << "Failed to write to banner server";
        end();
    }
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_Timer.timerId()) {
        // The post-increment compares the old count: the first timeout sees 0 and resends, and the
        // second sees 1 and gives up.
        if (m_Retries++ == 0)
            sendRequest();
        else
            end();
    }
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    char buffer[replyBufferSize];
    QHostAddress sender;
    quint16 senderPort = 0;
    const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &sender, &senderPort);
    if (size < 0) {
        end();
        qDebug() << "Received no data from banner server";
        return;
    }
    // Anyone can send a datagram to our port; only the server we asked may
    // answer. A stray datagram does not end the wait for the real reply.
    if (m_Address.isNull() || !sender.isEqual(m_Address, QHostAddress::TolerantConversion) ||
        senderPort != serverPort) {
        qDebug() << "Ignoring a datagram from" << sender << senderPort;
        return;
    }
    // The exchange ends before parsing, so a malformed reply from the server is not retried.
    end();
    const QByteArray datagram(buffer, int(size));
    qDebug() << "Reply from banner server:" << InputLimits::forLog(QString::fromLatin1(datagram));
    QString bannerUrl;
    QString clickUrl;
    if (parseReply(datagram, &bannerUrl, &clickUrl))
        emit bannerFound(bannerUrl, clickUrl);
    else
        qDebug() << "invalid response:" << InputLimits::forLog(QString::fromLatin1(datagram));
}

bool Banner::parseReply(const QByteArray &datagram, QString *bannerUrl, QString *clickUrl)
{
    // Latin-1 decoding cannot fail, and empty fields count: "," gives two empty URLs and is
    // accepted, while "a,b,c" has three parts and is rejected.
    const QStringList parts = QString::fromLatin1(datagram).split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    *bannerUrl = parts.at(0);
    *clickUrl = parts.at(1);
    return true;
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "banner had socketerror: " << socketError;
    end();
}

void Banner::end()
{
    m_Timer.stop();
    m_Ended = true;
}
