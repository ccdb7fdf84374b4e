#pragma once

#include "qvpatch/patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qvpatch {

// A windowed patch: the form for files too large for an ensemble patch. The
// new file is cut into windows of a fixed size; each window is either a
// range of the old file copied as it is, or a QVDIFF10 diff (without header)
// from a range of the old file to the window. Applying it needs memory for
// one window, whatever the size of the files.
//
//   magic        8 bytes "QVWINDOW"
//   old size     unsigned varint pair (low 32 bits, high 32 bits)
//   new size     unsigned varint pair
//   checksum     unsigned varint: engineChecksum of the new file
//   window size  unsigned varint (1 to kLargestPatchWindow when the new
//                file has bytes)
//   then, for each window in order (the last one may be shorter):
//     kind       1 byte: 0 copy, 1 diff
//     old offset unsigned varint pair
//     old length unsigned varint
//     diff only: diff length (unsigned varint), then the diff's bytes
//
// A copy's old length is the window's length. Nothing may follow the last
// window.
constexpr uint8_t kWindowedPatchMagic[8] = {'Q', 'V', 'W', 'I', 'N', 'D', 'O', 'W'};
// The largest window a patch may declare: what one window costs the applier.
constexpr uint32_t kLargestPatchWindow = 256u << 20;

// True when the bytes start with the windowed patch's magic.
bool isWindowedPatch(const uint8_t *bytes, std::size_t size);

// Takes the next piece of the new file; false stops the application.
using WindowWriter = std::function<bool(const uint8_t *bytes, std::size_t count)>;

// Applies the windowed patch (untrusted bytes) to the old bytes, handing the
// new file to the writer window by window. C_OK only when every window
// applied and the whole new file matched the checksum; what was handed on
// before a failure must be discarded. Statuses: C_BAD_ENSEMBLE_MAGIC (not a
// windowed patch), C_BAD_ENSEMBLE_HEADER (a field cannot be read, a range
// lies outside the old file, a window is missing or bytes follow the last),
// C_APPLY_PATCH_FAILED (a diff fails), C_BAD_CHECKSUM (the old size or the
// new file's checksum does not match), C_WRITE_OPEN_ERROR (the writer
// refused a piece).
PatchStatus applyWindowedPatch(const uint8_t *old, std::size_t oldSize, const uint8_t *patch,
                               std::size_t patchSize, const WindowWriter &write);

// The file form: the new file is written to a fresh hidden file beside
// newPath and renamed over it only once it matched, so a failure leaves
// newPath as it was.
PatchStatus applyWindowedPatchFiles(const char *oldPath, const char *patchPath,
                                    const char *newPath);

} // namespace qvpatch
