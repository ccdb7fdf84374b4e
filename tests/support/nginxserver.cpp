/*
 * Runs a private nginx serving a directory for tests. prepare stops any earlier instance and
 * checks that nginx and the temporary directory m_Dir exist. startOnce writes a configuration into
 * m_Dir from the options m_AccessLog, m_LimitRate and m_TlsCertificate/m_TlsKey, which are read at
 * start time. It launches nginx in the foreground and polls until the port accepts connections,
 * and only then sets m_Port. start retries on fresh free ports, while startOnPort insists on one
 * port. Failures leave their reason in m_ErrorText, requests() parses the access log, and stop or
 * the destructor ends the process.
 */
#include "nginxserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

// Port 0 lets the system choose a port. The probe closes on return, so another process can take
// that port before nginx binds it.
quint16 pickFreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Waits at most 200 ms; abort drops the connection without a graceful close.
bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(200);
    socket.abort();
    return connected;
}

} // namespace

NginxServer::NginxServer() = default;

// Stopping here keeps an nginx from outliving its server object.
NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::executable()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!found.isEmpty())
        return found;
    // Debian installs it in sbin, which is not on every user's PATH.
    return QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

bool NginxServer::prepare()
{
    // Stopping first lets a restart reuse the same m_Dir and its files.
    stop();
    if (executable().isEmpty()) {
        m_ErrorText = QStringLiteral("nginx is not installed (scripts/install-deps installs it)");
        return false;
    }
    if (!m_Dir.isValid()) {
        m_ErrorText = QStringLiteral("cannot create a temporary directory for nginx");
        return false;
    }
    return true;
}

bool NginxServer::start(const QString &rootDir)
{
    if (!prepare())
        return false;
    // The free port can be taken between probing and nginx's bind; try again
    // on another port then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = pickFreePort();
        // nginx resolves a relative root against its -p prefix, the temporary directory, so the
        // root is made absolute.
        if (port != 0 && startOnce(QFileInfo(rootDir).absoluteFilePath(), port))
            return true;
    }
    return false;
}

bool NginxServer::startOnPort(const QString &rootDir, quint16 port)
{
    if (!prepare())
        return false;
    // Another server answering there would pass for this one.
    if (canConnect(port)) {
        m_ErrorText = QStringLiteral("port %1 is already in use").arg(port);
        return false;
    }
    return startOnce(QFileInfo(rootDir).absoluteFilePath(), port);
}

QString NginxServer::accessLogPath() const
{
    return m_Dir.path() + QStringLiteral("/access.log");
}

QList<NginxServer::Request> NginxServer::requests() const
{
    // The combined format: ... "GET /path HTTP/1.1" status bytes ...
    static const QRegularExpression line(QStringLiteral("\"[A-Z]+ (\\S+) [^\"]*\" (\\d+) (\\d+)"));
    QList<Request> result;
    QFile file(accessLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            result << Request{match.captured(1), match.captured(2).toInt(),
                              match.captured(3).toLongLong()};
    }
    return result;
}

bool NginxServer::startOnce(const QString &rootDir, quint16 port)
{
    const QString dir = m_Dir.path();
    // Directory for the *_temp_path directives below.
    QDir(dir).mkpath(QStringLiteral("temp"));
    // master_process off: a single foreground process that neither forks nor
    // switches to an unprivileged user, so it reads the test's private files
    // and ends with its parent's SIGTERM.
    const QString config =
        QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log warn;
events { worker_connections 256; }
http {
    access_log %4;
    client_body_temp_path %1/temp/body;
    proxy_temp_path %1/temp/proxy;
    fastcgi_temp_path %1/temp/fastcgi;
    uwsgi_temp_path %1/temp/uwsgi;
    scgi_temp_path %1/temp/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:%2%6;
        root %3;
        limit_rate %5;
%7    }
}
)")
            .arg(dir)
            .arg(port)
            .arg(rootDir)
            .arg(m_AccessLog ? accessLogPath() : QStringLiteral("off"))
            .arg(m_LimitRate)
            .arg(m_TlsCertificate.isEmpty() ? QString() : QStringLiteral(" ssl"))
            .arg(m_TlsCertificate.isEmpty() ? QString()
                                            : QStringLiteral("        ssl_certificate %1;\n"
                                                             "        ssl_certificate_key %2;\n")
                                                  .arg(m_TlsCertificate, m_TlsKey));
    const QString configPath = dir + QStringLiteral("/nginx.conf");
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        m_ErrorText = QStringLiteral("cannot write %1").arg(configPath);
        return false;
    }
    file.close();

    // nginx's stderr goes to the test's stderr.
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -e sends errors from before the configuration is parsed to the same log the exit check
    // reads.
    m_Process.start(executable(),
                    {QStringLiteral("-p"), dir, QStringLiteral("-e"),
                     dir + QStringLiteral("/error.log"), QStringLiteral("-c"), configPath});
    if (!m_Process.waitForStarted(5000)) {
        m_ErrorText = QStringLiteral("cannot start nginx: %1").arg(m_Process.errorString());
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // Polls for up to 10 s. waitForFinished(20) acts as a short sleep that ends early if nginx
    // exits.
    while (timer.elapsed() < 10000) {
        if (m_Process.state() != QProcess::Running) {
            // If the log cannot be opened, the reason text is empty.
            QFile log(dir + QStringLiteral("/error.log"));
            log.open(QIODevice::ReadOnly);
            m_ErrorText = QStringLiteral("nginx exited: %1").arg(QString::fromUtf8(log.readAll()));
            return false;
        }
        if (canConnect(port)) {
            // m_Port is set only once the port answers, so isRunning stays false until then.
            m_Port = port;
            return true;
        }
        m_Process.waitForFinished(20);
    }
    m_ErrorText = QStringLiteral("nginx did not answer on port %1").arg(port);
    // Stops the unanswering process, which also resets m_Port to 0.
    stop();
    return false;
}

void NginxServer::stop()
{
    if (m_Process.state() != QProcess::NotRunning) {
        // SIGTERM first, then a kill if nginx is still up after 5 s.
        m_Process.terminate();
        if (!m_Process.waitForFinished(5000)) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }
    m_Port = 0;
}

bool NginxServer::isRunning() const
{
    return m_Process.state() == QProcess::Running && m_Port != 0;
}

QString NginxServer::url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_TlsCertificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(m_Port)
        .arg(path);
}
