/*
 * Finds the CA bundle that an update.ini names and adds its certificates to the process-wide
 * default TLS configuration, next to the system's roots. caBundlePath() feeds applyCaBundle(),
 * which has to run before any request so that later connections start from the changed default.
 * describeFailure() joins the reasons of one failed check into a single message.
 */
#include "tlssettings.h"

#include "shell/configuration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

namespace TlsSettings {

QString caBundlePath()
{
    const QString key = QStringLiteral("update/cabundle");
    // The configuration directory's file is asked first. The first file that exists and names a
    // non-empty path wins, so an empty key there falls through to the file next to the executable.
    for (const QString &ini :
         {configDir() + QStringLiteral("update.ini"),
          QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini")}) {
        if (!QFileInfo::exists(ini))
            continue;
        const QString path = QSettings(ini, QSettings::IniFormat).value(key).toString();
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

int applyCaBundle()
{
    const QString path = caBundlePath();
    if (path.isEmpty())
        return 0;
    const QList<QSslCertificate> bundle =
        QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    qDebug() << "CA bundle" << path << "certificates:" << bundle.size();
    // An unreadable or empty bundle leaves the default configuration untouched.
    if (bundle.isEmpty())
        return 0;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Setting the list ends the on-demand loading of the system's roots, so
    // they are put in explicitly: the bundle adds to them.
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + bundle);
    QSslConfiguration::setDefaultConfiguration(tls);
    return bundle.size();
}

QString describeFailure(const QString &url, const QList<QSslError> &errors)
{
    QStringList reasons;
    for (const QSslError &error : errors)
        reasons << error.errorString();
    return QStringLiteral("TLS certificate check failed for %1: %2")
        .arg(url, reasons.join(QStringLiteral("; ")));
}

} // namespace TlsSettings
