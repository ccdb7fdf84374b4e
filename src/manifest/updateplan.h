#pragma once

#include "productini/productinirules.h"

#include <QList>
#include <QString>
#include <QStringList>

// The plan of one update session, made by the planner from the product ini and
// the installed files, and read by every later step: what to download, what to
// install (whole, unpacked or patched), what to delete, which install commands
// to run. All records are plain values; names are relative paths that are
// joined to the temporary directory (T) or the installation directory (I)
// with "/". The planner only ever puts relative paths without ".." here.

// One file to fetch from the section's folder of the release into T.
struct DownloadEntry
{
    QString section;  // product ini section, also the server sub-folder
    QString fileName; // path below the section folder and below T; a patch's name for a patch
    QString sha512;   // expected digest of the downloaded file, hexadecimal
    quint64 size = 0; // expected size of the downloaded file
};

// One file to install into I.
struct ReplaceEntry
{
    QString section;
    QString fileName;   // the file line's key: the downloaded file (or package) below T
    QString sha512;     // digest of the installed result; empty for a plain file line
    quint64 size = 0;   // size of the installed result; 0 for a plain file line
    QString targetName; // installed path of a packed file; empty for a plain file line
    QString patchFile;  // the downloaded patch below T when the file is patched
    // What the release says of the installed file's mode.
    enum class Mode
    {
        ByName,        // nothing: the fixed list of executable names decides
        Executable,    // executable: 0755 less the umask
        NotExecutable, // not executable: no execute permission
    };
    Mode mode = Mode::ByName;

    bool hasPatch() const { return !patchFile.isEmpty(); }
    // Before a replacement writes over an installed file, the file is moved
    // aside to this prefix + its name in its own directory, to be restored if
    // the update is rolled back.
    static QString backupPrefix() { return QLatin1String(ProductIniRules::backupPrefix); }
    // The new version is written under this prefix + its name in the same
    // directory, checked, and then renamed over the installed name, so that
    // the installed name never holds a partly written file.
    static QString stagingPrefix() { return QLatin1String(ProductIniRules::stagingPrefix); }
    // The installed path (targetName, else fileName); a non-empty prefix goes
    // in front of its last path component.
    QString dstName(const QString &prefix = QString()) const;
};

// A path below I to delete; recursive for a whole directory.
struct DeleteEntry
{
    QString path;
    bool recursive = false;
};

// An installed file that is current but whose mode the release states
// otherwise; set once the files are replaced.
struct ModeEntry
{
    QString path;
    bool executable = false;
};

// A pre- or post-install command; args have "__QVX_DIR__" replaced by I.
struct InstallCommandEntry
{
    QString command;
    QStringList args;
    bool required = true;
};

struct UpdatePlan
{
    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replaces;
    QList<DeleteEntry> deletes;
    QList<InstallCommandEntry> preInstalls;
    QList<InstallCommandEntry> postInstalls;
    QList<ModeEntry> modes;

    void clear();
};
