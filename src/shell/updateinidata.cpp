#include "updateinidata.h"

#include "configuration.h"
#include "disksync.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>

namespace {

QString currentGroup()
{
    return QStringLiteral("current");
}

QString finishedKey()
{
    return QStringLiteral("finished");
}

// What a whole record looks like on the disk: QSettings ends every line, and
// writes each key once. A full disk can leave a file that QSettings took for
// written (it once replaced a 166-byte record by an empty file), so the file
// is read back before it may replace the record.
bool holdsRecord(const QString &path, int version)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty() || !bytes.endsWith('\n') || !bytes.contains("[current]\n"))
        return false;
    const QByteArray versionLine = "\nversion=" + QByteArray::number(version) + '\n';
    return bytes.contains(versionLine) && bytes.contains("\ntype=") && bytes.contains("\ndir=") &&
           bytes.contains("\nqvxdir=");
}

// Writes the record beside the file, checks and flushes it, and only then
// renames it over the file: the record is either the old one or the whole
// new one, never a partial one. The other groups of the file are kept.
bool writeRecord(const QString &path, int version, const QString &dir, const QString &qvxdir,
                 const QString &type, bool finished, const char *logLabel)
{
    const QString aside = path + QStringLiteral(".new");
    QFile::remove(aside);
    bool written = !QFileInfo::exists(path) || QFile::copy(path, aside);
    if (written) {
        QSettings settings(aside, QSettings::IniFormat);
        settings.beginGroup(currentGroup());
        settings.setValue(QStringLiteral("version"), version);
        settings.setValue(QStringLiteral("dir"), dir);
        settings.setValue(QStringLiteral("qvxdir"), qvxdir);
        settings.setValue(QStringLiteral("type"), type);
        if (finished)
            settings.setValue(finishedKey(), true);
        else
            settings.remove(finishedKey());
        settings.endGroup();
        settings.sync();
        written = settings.status() == QSettings::NoError;
    }
    written =
        written && holdsRecord(aside, version) && DiskSync::flushFile(aside) &&
        ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()) == 0;
    if (!written)
        QFile::remove(aside);
    // The new name is flushed, so a power cut cannot bring back the record of
    // an earlier session. A directory that cannot be read still takes the
    // record: only the write decides the outcome.
    const bool flushed = written && DiskSync::flushDirectoryOf(path);
    qDebug() << logLabel << written << "flushed" << flushed;
    return written;
}

} // namespace

QString UpdateIniData::installIniPath()
{
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *qvxdir)
{
    const QString path = installIniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(currentGroup());
    bool versionValid = false;
    const int readVersion = settings.value(QStringLiteral("version")).toInt(&versionValid);
    const QString readDir = settings.value(QStringLiteral("dir")).toString();
    const QString readQvxdir = settings.value(QStringLiteral("qvxdir")).toString();
    const QString readType = settings.value(QStringLiteral("type")).toString();
    qDebug() << "get" << path << readVersion << readDir << readQvxdir << readType;

    const bool valid =
        versionValid && !readType.isEmpty() && !readDir.isEmpty() && QFileInfo::exists(readDir);
    if (!valid)
        return false;
    if (version)
        *version = readVersion;
    if (type)
        *type = readType;
    if (dir)
        *dir = readDir;
    if (qvxdir)
        *qvxdir = readQvxdir;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &qvxdir,
                           const QString &type)
{
    const QString path = installIniPath();
    qDebug() << "modify" << path << version << dir << qvxdir << type;
    return writeRecord(path, version, dir, qvxdir, type, false,
                       "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString &dirPath)
{
    const QString target = dirPath + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << target;
    int version = 0;
    QString dir;
    QString qvxdir;
    if (!get(&version, nullptr, &dir, &qvxdir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    return writeRecord(target, version, dir, qvxdir, defaultClientType(1), false,
                       "UpdateiniData::modifyTempIni write result");
}

bool UpdateIniData::markFinished()
{
    int version = 0;
    QString type;
    QString dir;
    QString qvxdir;
    if (!get(&version, &type, &dir, &qvxdir))
        return false;
    return writeRecord(installIniPath(), version, dir, qvxdir, type, true,
                       "UpdateiniData::markFinished write result");
}

bool UpdateIniData::isFinished(const QString &iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    return settings.value(currentGroup() + QLatin1Char('/') + finishedKey()).toBool();
}
