#pragma once

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSource;
class ByteSink;

// An LZMA2 block: the dictionary property byte (0..40), the unpacked size as
// an unsigned varint, then raw LZMA2 data ending with its end marker.

// Decodes the block at the source's position and appends exactly the
// declared number of bytes to the output. On success the source has moved
// past the end marker; on failure a message is logged at level ERROR and the
// source position is unspecified.
bool readLzma2Block(ByteSource *source, ByteSink *output);

} // namespace qvpatch
