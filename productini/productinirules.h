#pragma once

#include <string>
#include <string_view>

// The naming rules of the product ini, in one place for the side that reads
// it (the updater's planner) and the side that writes it (the release tool).
// Plain C++ without Qt, like the signature checks both sides share.
namespace ProductIniRules {

inline constexpr char deleteSection[] = "delete";
inline constexpr char preInstallSection[] = "preinstall";
inline constexpr char postInstallSection[] = "postinstall";
// A key with this ending is a patch line, in whatever section.
inline constexpr char patchKeySuffix[] = "_patch_";
// The fourth field of a patch line: "<old size>" for a patch of the first
// ensemble format, "<old size>+f<format>" for a later one. Updaters before
// the second format only log the field, which is why the updater's own
// patches (read by the installed updater in step one) stay in the first.
// The format a field names: 1 for anything without a format suffix (what
// every release before the second format wrote), else the number after
// "+f", or 0 when that is not a number.
unsigned patchFormatOfField(std::string_view field);
// The newest ensemble patch format the updater's engine applies; a patch
// line of a newer one is passed over and the file is downloaded whole.
inline constexpr unsigned newestPatchFormat = 2;
inline constexpr char patchFormatMarker[] = "+f";

// Install command arguments have this replaced by the installation directory.
inline constexpr char installDirPlaceholder[] = "__QVX_DIR__";
// The suffix of an LZMA2 package; any other package is a gzip file.
inline constexpr char lzma2PackageSuffix[] = "._lzma2_";
// The expiry line: a comment (INI readers, older updaters included, skip it)
// that the release tool writes on request, "; quorvex expires: " and a UTC
// time YYYY-MM-DDTHH:MM:SSZ. It is signed with the rest of the manifest; an
// updater refuses a manifest whose time has passed, so a server that keeps
// serving an old state is noticed.
inline constexpr char expiryLinePrefix[] = "; quorvex expires: ";

// The two product flavours and the names of their product ini files. Both
// flavours of one version share the release folder.
inline constexpr char clientFlavour[] = "client";
inline constexpr char updaterFlavour[] = "updater";
inline constexpr char clientIniName[] = "qvx_client_linux_amd64.ini";
inline constexpr char updaterIniName[] = "update_linux_amd64.ini";
// The product ini name of a flavour; nullptr for anything else.
const char *productIniNameOf(std::string_view flavour);

// The release line: a comment the release tool writes at the top of every
// product ini, "; quorvex release: FLAVOUR VERSION". INI readers skip it as
// a comment, so every updater reads a manifest that has one; the signature
// covers it, which binds the content to its flavour and version.
inline constexpr char releaseLinePrefix[] = "; quorvex release: ";
// The whole line, newline included.
std::string releaseLine(std::string_view flavour, long version);

// Modes. The updater gives an installed file one of two modes: executable
// (0755 less its umask) or not. A release that states its modes has the
// modes line and one executable line per executable file; every other file
// of that release is not executable. Both are comments, like the release
// line: an updater that does not know them reads the manifest as before and
// falls back on its fixed list of names, which is what an updater installed
// today does with the updater's own product ini in step one.
// The fixed rule where a release states no modes: a file is made executable
// when its name is one of the programs below or its complete suffix (all
// after the first dot of the file name) one of the library suffixes. Exact,
// case-sensitive.
inline constexpr const char *executableNames[] = {
    "qvxclient_linux_x86", "qvxclient_linux_amd64", "qvxclient_runscript.sh", "update",
    "error_report",        "package_inst",          "QtWebEngineProcess"};
inline constexpr const char *executableSuffixes[] = {"so", "so.0", "so.1", "so.4", "so.5"};
// The rule for a path (its last component decides).
bool isExecutableByName(std::string_view path);
inline constexpr char modesStatedLine[] = "; quorvex modes: stated";
inline constexpr char executableLinePrefix[] = "; quorvex executable: ";

// The manifest is trusted only as far as its signature goes: a name it gives
// must stay below the directory it is joined to. True for a non-empty
// relative path without a ".." component.
bool isContainedPath(std::string_view path);

// The names the updater gives its own working files: "_old_" + an installed
// file's name for its backup and "_new_" + it for the staging copy (both in
// the file's own directory), and the installed name + "_old" for the old copy
// a patch reads in the session directory. A release file under such a name
// would be overwritten by them or take their place, so the updater refuses a
// manifest that names one and the release tool a tree that holds one.
inline constexpr char backupPrefix[] = "_old_";
inline constexpr char stagingPrefix[] = "_new_";
inline constexpr char oldCopySuffix[] = "_old";
// Whether the last component of path is such a name.
bool isWorkingName(std::string_view path);

// Names go into the product ini unquoted and unescaped, where the updater's
// INI reader would bend anything beyond this set (spaces are trimmed, "%" and
// "\" are escapes, ";" and "," have meanings, bytes above 127 are not read as
// UTF-8). A release is restricted to such names rather than risk a manifest
// that names files differently from the folder. True for a non-empty name of
// letters, digits and "._+-/@~" that does not start with "/".
bool isPlainName(std::string_view name);

// Whether a release may give its files this section: a plain name without
// "/" that is none of the special sections nor the INI reader's "General".
bool isFileSectionName(std::string_view name);

} // namespace ProductIniRules
