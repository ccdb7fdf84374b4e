/*
 * Derives the installed and temporary file names for a replacement, and empties a plan between
 * runs.
 */
#include "updateplan.h"

QString ReplaceEntry::dstName(const QString &prefix) const
{
    const QString name = targetName.isEmpty() ? fileName : targetName;
    if (prefix.isEmpty())
        return name;
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    // With no slash, lastIndexOf gives -1, so "app" with prefix ".x" becomes ".xapp".
    return name.left(slash + 1) + prefix + name.mid(slash + 1);
}

void UpdatePlan::clear()
{
    downloads.clear();
    replaces.clear();
    deletes.clear();
    preInstalls.clear();
    postInstalls.clear();
    modes.clear();
}
