#include "productini.h"

#include <QFile>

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
        const QList<QByteArray> words = line.mid(prefix.size()).simplified().split(' ');
        release->flavour = QString::fromUtf8(words.value(0));
        release->version = words.value(1).toInt();
        return true;
    }
    return false;
}

bool isContainedPath(const QString &path)
{
    const QByteArray utf8 = path.toUtf8();
    return ProductIniRules::isContainedPath(
        std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

} // namespace ProductIni
