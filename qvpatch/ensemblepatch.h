#pragma once

#include "qvpatch/patchstatus.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

// The newest ensemble patch format the applier reads (it reads every older
// one too); docs/qvpatch.md describes both.
constexpr unsigned kNewestEnsembleFormat = 2;

class ByteSink;
class ByteSource;

// Applies the ensemble patch at patchPath to the file at oldPath and writes
// the result to newPath. Paths are byte strings (UTF-8 from the updater). The
// old file and the patch are only read. The patch header is checked before
// the old file is opened; the new file is created only once the whole result
// exists in memory, so any failure before the write leaves newPath
// untouched. A failed write leaves what was written (C_WRITE_OPEN_ERROR).
PatchStatus applyEnsemblePatchFiles(const char *oldPath, const char *patchPath,
                                    const char *newPath);

// Applies the patch read from the patch source's position to the old
// source's remaining bytes, appending the new file's bytes to newFile (which
// is expected to be empty). Untrusted patches are safe: every count and
// range is checked. On failure newFile holds a partial result to discard.
PatchStatus applyEnsemblePatchStreams(const ByteSource &old, ByteSource *patch, ByteSink *newFile);

// The ensemble format a patch's header names: 1, 2, or 0 when the bytes do
// not begin with an ensemble patch header this engine knows. Reads only the
// magic and the version; logs nothing.
unsigned ensemblePatchFormat(const uint8_t *bytes, std::size_t size);

} // namespace qvpatch
