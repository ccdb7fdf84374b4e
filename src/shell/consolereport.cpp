/*
 * Writes one message as a single line, beginning with "update: ", on standard error, after logging
 * it through qDebug.
 */
#include "consolereport.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace ConsoleReport {

void line(const QString &text)
{
    // Only line ends go; the spaces that align a line stay.
    QStringList parts;
    // For "Failed:\r\n  disk full\n\n" the parts are "Failed:", "  disk full" and "", which gives
    // "Failed: disk full"; blank parts are dropped.
    for (const QString &part : text.split(QRegularExpression(QStringLiteral("[\r\n]+")))) {
        if (!part.trimmed().isEmpty())
            parts << part.trimmed();
    }
    const QString oneLine = parts.join(QLatin1Char(' '));
    qDebug() << "Console:" << oneLine;
    const QByteArray bytes = QByteArrayLiteral("update: ") + oneLine.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace ConsoleReport
