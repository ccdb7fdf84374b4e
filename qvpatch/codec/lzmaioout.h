#pragma once

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSource;
class ByteSink;

// An LZMA2 block: the dictionary property byte (0..40), the unpacked size as
// an unsigned varint, then raw LZMA2 data ending with its end marker.

// No limit beyond what the format can declare.
constexpr uint64_t kNoSizeLimit = UINT64_MAX;
// The output grows by at most this much beyond what has been decoded: the
// declared size is untrusted, so it is never reserved up front.
constexpr std::size_t kLzma2GrowthStep = 8u << 20;

// Decodes the block at the source's position and appends exactly the
// declared number of bytes to the output. A block that declares more than
// maxSize bytes fails before anything is decoded. On success the source has
// moved past the end marker; on failure a message is logged at level ERROR,
// the source position is unspecified and the output may hold part of the
// block.
bool readLzma2Block(ByteSource *source, ByteSink *output, uint64_t maxSize = kNoSizeLimit);

} // namespace qvpatch
