/*
 * Shortens server-sent text for logs: 300 characters become 256 plus "... (300 characters in
 * all)".
 */
#include "inputlimits.h"

namespace InputLimits {

QString forLog(const QString &text)
{
    if (text.size() <= loggedStringLength)
        return text;
    return text.left(loggedStringLength) +
           QStringLiteral("... (%1 characters in all)").arg(text.size());
}

} // namespace InputLimits
