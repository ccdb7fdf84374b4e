#pragma once

#include "productini/productinirules.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

// The product ini: the signed manifest of one release of one product flavour.
// It is an INI file read with QSettings; sections "delete", "preinstall" and
// "postinstall" are special, every other section lists files whose packages
// and patches lie in the section's sub-folder of the release folder.

// "qvx_client_linux_amd64.ini" when the client is updated (mode 1),
// "update_linux_amd64.ini" when the updater updates itself (mode 0).
QString productIniName(int updateMode);

namespace ProductIni {

// The names and rules the release tool writes by (productini/).
using ProductIniRules::deleteSection;
using ProductIniRules::installDirPlaceholder;
using ProductIniRules::lzma2PackageSuffix;
using ProductIniRules::patchKeySuffix;
using ProductIniRules::postInstallSection;
using ProductIniRules::preInstallSection;

// Splits a value at "::"; empty fields count.
QStringList splitFields(const QString &value);
// A decimal size field; anything that is not a number reads as 0.
quint64 sizeField(const QString &field);

// ProductIniRules::isContainedPath for a name read from the manifest.
bool isContainedPath(const QString &path);

// The release line (ProductIniRules::releaseLine): the updater compares it
// with the release it asked for. Older manifests have none.
using ProductIniRules::releaseLinePrefix;
struct Release
{
    QString flavour;
    int version = 0;
};
// "client" for update mode 1, "updater" for mode 0.
QString flavourOf(int updateMode);
// True when the file has a release line (the first one counts); a line with
// the prefix whose version is not a number yields version 0.
bool readReleaseLine(const QString &iniPath, Release *release);

// The modes a release states (ProductIniRules::modesStatedLine).
struct StatedModes
{
    bool stated = false;      // false: the fixed list of names decides
    QSet<QString> executable; // installed paths
};
// Reads the modes lines of the file; a file without them, or one that cannot
// be read, states none.
StatedModes readStatedModes(const QString &iniPath);
using ProductIniRules::expiryLinePrefix;
enum class Expiry
{
    None,      // no expiry line: the manifest never expires
    Valid,     // *until holds the time, in UTC
    Malformed, // a line with the prefix whose time cannot be read
};
// The first expiry line of the file ("; quorvex expires: YYYY-MM-DDTHH:MM:SSZ").
Expiry readExpiryLine(const QString &iniPath, QDateTime *until);

} // namespace ProductIni
