#include "productini.h"

#include "shell/configuration.h"

#include <QFile>

QString productIniName(int updateMode)
{
    const QString prefix = updateMode == 1 ? QStringLiteral("qvx_") : QString();
    return prefix + defaultClientType(updateMode) + QStringLiteral(".ini");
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
    return ok ? size : 0;
}

QString flavourOf(int updateMode)
{
    return updateMode == 1 ? QStringLiteral("client") : QStringLiteral("updater");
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
        const QList<QByteArray> words = line.mid(prefix.size()).simplified().split(' ');
        release->flavour = QString::fromUtf8(words.value(0));
        release->version = words.value(1).toInt();
        return true;
    }
    return false;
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
        if (stamp.size() != 20 || !stamp.endsWith('Z') || !time.isValid())
            return Expiry::Malformed;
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
