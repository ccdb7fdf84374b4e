#pragma once

#include <QString>

// The record of the client release each installation holds: written when a
// client update has finished, read before the next session fetches anything,
// so that a version server cannot move an installation back to an older
// signed release without the user asking for it. An installation that no
// updater has completed yet has no record and takes any release, as before.
//
// The records live in the client's configuration directory (configDir()),
// one group per installation named by the digest of its absolute path: the
// installation directory itself holds exactly the files of its release.
namespace InstalledRelease {

// The file of the records in the configuration directory.
inline constexpr char fileName[] = "qvx_installed_releases.ini";

// The client release recorded for the installation, 0 when none is (no
// record, or one that cannot be read: a damaged record must not block updates).
int read(const QString &installDir);

// Records the release. False when the file could not be written (the
// installation is updated all the same).
bool write(const QString &installDir, int version);

} // namespace InstalledRelease
