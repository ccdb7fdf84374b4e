#pragma once

#include <QString>
#include <QStringList>

// Brings what was written to a file, or a name given in a directory, from the
// page cache to the disk. A file is published by a rename; without these
// flushes a power cut soon after can leave the new name on a file whose data
// never reached the disk (empty or partly written), or bring the old name
// back. The order that keeps a whole file is: write a file aside, flush it,
// rename it into place, flush the directory that holds the new name.
namespace DiskSync {

// fsync(2) of the file; false when it cannot be opened or the flush fails
// (then the data may not be on the disk, and the file must not be published).
bool flushFile(const QString &path);
// fsync(2) of the directory; false when it cannot be opened or flushed.
bool flushDirectory(const QString &path);
// The directory that holds filePath.
bool flushDirectoryOf(const QString &filePath);

// Flushes many files (or directories) together: the writes of all of them
// are started first, then each is flushed on one of up to `threads` threads.
// On this kind of disk a flush mostly waits (for the device, and for the
// file system's journal commit, which flushes started together share), so
// the waits overlap instead of adding up. Returns the paths that could not
// be opened or flushed, in the order given; empty when all are on the disk.
QStringList flushAll(const QStringList &paths, bool directories, int threads = 8);

} // namespace DiskSync
