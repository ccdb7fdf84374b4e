#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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
// Memory is the output and about 30 KiB: the decoder reads its history back
// from the bytes it appended (no dictionary of its own, unlike
// streamLzma2Block below).
bool readLzma2Block(ByteSource *source, ByteSink *output, uint64_t maxSize = kNoSizeLimit);

// More input for a streamed block: fills at most capacity bytes and returns
// how many it filled, 0 at the end of the input, -1 when reading failed.
using Lzma2InputFunction = std::function<std::ptrdiff_t(uint8_t *buffer, std::size_t capacity)>;
// Takes the next decoded piece; false stops the decoding as a failure.
using Lzma2OutputFunction = std::function<bool(const uint8_t *bytes, std::size_t count)>;
// Decoded bytes are handed on in pieces of at most this size.
constexpr std::size_t kLzma2StreamPiece = 1u << 20;

// Decodes the block like readLzma2Block, with the same checks and messages,
// without holding its output: the block starts at the source's position
// (which holds at least its property byte and declared size) and continues
// with what `more` yields once the source is used up (`more` may be empty
// when the source holds the whole block). The output goes to `output`
// as it is decoded. Memory is the decoder's dictionary (at most the declared
// size, whatever the property byte says) plus one piece, whatever the size of
// the block. When `output` refuses a piece the call fails without a message
// (the caller knows why). On failure the pieces handed on so far are part of
// a block that did not decode and must be discarded.
bool streamLzma2Block(ByteSource *source, const Lzma2InputFunction &more,
                      const Lzma2OutputFunction &output, uint64_t maxSize = kNoSizeLimit);

} // namespace qvpatch
