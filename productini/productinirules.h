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
