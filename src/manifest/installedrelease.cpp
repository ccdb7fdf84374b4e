/*
 * Stores the client release installed in each installation in an INI file in the configuration
 * directory. Each installation has a group named by the hex SHA-1 of its absolute path. write
 * stores the path and version there, and read returns the version.
 */
#include "installedrelease.h"

#include "shell/configuration.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSettings>

namespace InstalledRelease {

namespace {

QString recordsPath()
{
    return configDir() + QLatin1String(fileName);
}

// Paths are no INI keys ("/" separates groups there); their digest is.
QString groupOf(const QString &installDir)
{
    // read and write both derive the group here, so they agree on where an installation's record
    // is.
    const QString path = QDir(installDir).absolutePath();
    return QString::fromLatin1(
        QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex());
}

} // namespace

int read(const QString &installDir)
{
    QSettings records(recordsPath(), QSettings::IniFormat);
    records.beginGroup(groupOf(installDir));
    bool ok = false;
    const int version = records.value(QStringLiteral("version")).toInt(&ok);
    // A missing, non-numeric, zero or negative value all read as 0, the same as no record.
    return ok && version > 0 ? version : 0;
}

bool write(const QString &installDir, int version)
{
    // The configuration directory may not exist yet when the first record is written.
    QDir().mkpath(configDir());
    QSettings records(recordsPath(), QSettings::IniFormat);
    records.beginGroup(groupOf(installDir));
    records.setValue(QStringLiteral("path"), QDir(installDir).absolutePath());
    records.setValue(QStringLiteral("version"), version);
    records.endGroup();
    // Flushing first lets status() report whether the file was actually written.
    records.sync();
    return records.status() == QSettings::NoError;
}

} // namespace InstalledRelease
