#pragma once

#include "qvpatch/base/bytesource.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSink;

// QVDIFF10: [magic "QVDIFF10", checksum varint]  (header form only)
//           method byte (0 stored, 1 three LZMA2 blocks, 2 one LZMA2 block),
//           new size varint, then the control, diff and extra blocks.
//
// Rebuilds the new bytes from the old source's remaining bytes (the old
// source does not move) and the diff read from the patch source, appending
// them to the output. Untrusted patches are safe: every count is checked
// against the buffers it refers to, and a failure logs one message at level
// ERROR and returns false, leaving a partial output that the caller discards. A diff declaring more than maxNewSize new bytes fails
// before anything is produced.
bool applyDiff(const ByteSource &old, ByteSource *patch, ByteSink *output, bool withHeader,
               uint64_t maxNewSize = UINT64_MAX);

// The same, with the old bytes being the pieces one after another (borrowed;
// they are never copied into one buffer). The result is the same as for the
// concatenation.
bool applyDiff(const BytePiece *oldPieces, std::size_t pieceCount, ByteSource *patch,
               ByteSink *output, bool withHeader, uint64_t maxNewSize = UINT64_MAX);

} // namespace qvpatch
