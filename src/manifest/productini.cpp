#include "productini.h"

#include "shell/configuration.h"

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

bool isContainedPath(const QString &path)
{
    const QByteArray utf8 = path.toUtf8();
    return ProductIniRules::isContainedPath(
        std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

} // namespace ProductIni
