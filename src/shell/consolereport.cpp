#include "consolereport.h"

#include <QDebug>

#include <cstdio>

namespace ConsoleReport {

void line(const QString &text)
{
    QString oneLine = text.simplified();
    qDebug() << "Console:" << oneLine;
    const QByteArray bytes = QByteArrayLiteral("update: ") + oneLine.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace ConsoleReport
