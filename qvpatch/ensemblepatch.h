#pragma once

#include "qvpatch/patchstatus.h"

namespace qvpatch {

// Applies the ensemble patch at patchPath to the file at oldPath and writes
// the result to newPath. Paths are byte strings (UTF-8 from the updater). The
// old file and the patch are only read; the new file is created only once
// the whole result exists in memory, so any failure before the write leaves
// newPath untouched.
//
// This build cannot apply ensemble patches yet: the patch is opened and its
// magic and version are read (C_READ_OPEN_ERROR, C_BAD_ENSEMBLE_MAGIC,
// C_BAD_ENSEMBLE_VERSION), and every patch that gets that far fails with
// C_APPLY_PATCH_FAILED. newPath is never written.
PatchStatus applyEnsemblePatchFiles(const char *oldPath, const char *patchPath,
                                    const char *newPath);

} // namespace qvpatch
