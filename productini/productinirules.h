#pragma once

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

// The manifest is trusted only as far as its signature goes: a name it gives
// must stay below the directory it is joined to. True for a non-empty
// relative path without a ".." component.
bool isContainedPath(std::string_view path);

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
