/*
 * Reads the signed product ini as plain text lines, alongside the section reading, to find the
 * comment lines the release tool writes: the release line, the modes lines and the expiry line.
 * Each reader opens and scans the file on its own, so they may be called in any order. The
 * remaining helpers split and size values taken from sections.
 */
#include "productini.h"

#include <QFile>

// Any mode other than 1, not only 0, gives the updater's name.
QString productIniName(int updateMode)
{
    return QString::fromLatin1(updateMode == 1 ? ProductIniRules::clientIniName
                                               : ProductIniRules::updaterIniName);
}

namespace ProductIni {

QStringList splitFields(const QString &value)
{
    return value.split(QStringLiteral("::"));
}

quint64 sizeField(const QString &field)
{
    bool ok = false;
    const quint64 size = field.toULongLong(&ok);
    // A value that is not a whole decimal number, such as "12x" or an empty field, gives 0, which
    // callers cannot tell from a real zero.
    return ok ? size : 0;
}

QString flavourOf(int updateMode)
{
    return QString::fromLatin1(updateMode == 1 ? ProductIniRules::clientFlavour
                                               : ProductIniRules::updaterFlavour);
}

bool readReleaseLine(const QString &iniPath, Release *release)
{
    QFile file(iniPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray prefix(releaseLinePrefix);
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(4096).trimmed();
        if (!line.startsWith(prefix))
            continue;
        // simplified folds runs of blanks, so "client    7" after the prefix gives flavour
        // "client" and version 7. A missing word reads as empty, so a missing version becomes 0.
        const QList<QByteArray> words = line.mid(prefix.size()).simplified().split(' ');
        release->flavour = QString::fromUtf8(words.value(0));
        release->version = words.value(1).toInt();
        return true;
    }
    return false;
}

StatedModes readStatedModes(const QString &iniPath)
{
    StatedModes modes;
    QFile file(iniPath);
    if (!file.open(QIODevice::ReadOnly))
        return modes;
    const QByteArray stated(ProductIniRules::modesStatedLine);
    const QByteArray executable(ProductIniRules::executableLinePrefix);
    while (!file.atEnd()) {
        // Only comments matter here, and the release tool writes them whole
        // on lines of their own; a longer line is some other line's piece.
        const QByteArray line = file.readLine(8192).trimmed();
        if (line == stated) {
            modes.stated = true;
        } else if (line.startsWith(executable)) {
            const QString path = QString::fromUtf8(line.mid(executable.size()));
            if (isContainedPath(path))
                modes.executable.insert(path);
        }
    }
    return modes;
}

Expiry readExpiryLine(const QString &iniPath, QDateTime *until)
{
    QFile file(iniPath);
    if (!file.open(QIODevice::ReadOnly))
        return Expiry::None;
    const QByteArray prefix(expiryLinePrefix);
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(4096).trimmed();
        if (!line.startsWith(prefix))
            continue;
        const QByteArray stamp = line.mid(prefix.size()).trimmed();
        // Exactly the form the release tool writes: Qt's ISO reader alone
        // would also take offsets and fractions the tool never writes.
        QDateTime time = QDateTime::fromString(QString::fromLatin1(stamp),
                                               QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
        // A prefixed line that fails any check ends the scan as Malformed; a later well-formed
        // expiry line is never looked at.
        if (stamp.size() != 20 || !stamp.endsWith('Z') || !time.isValid())
            return Expiry::Malformed;
        // The format has no time-zone field, so the parsed fields carry local time. setTimeSpec
        // relabels that same clock reading as UTC instead of converting it.
        time.setTimeSpec(Qt::UTC);
        *until = time;
        return Expiry::Valid;
    }
    return Expiry::None;
}

bool isContainedPath(const QString &path)
{
    const QByteArray utf8 = path.toUtf8();
    return ProductIniRules::isContainedPath(
        std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

} // namespace ProductIni
