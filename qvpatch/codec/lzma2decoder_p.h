#pragma once

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSink;

enum class Lzma2Decode
{
    End,        // the end marker was read
    DataError,  // a chunk, its properties or its coded data are corrupt
    InputShort, // the input ended before the end marker
    NoMemory,   // the output could not grow
};

// Decodes raw LZMA2 data (chunks up to and including the end marker) from
// in[0, inSize), appending the decoded bytes to output. The appended bytes
// are the decoder's dictionary: no second copy of the history is kept, so a
// block costs its output and a few tens of kilobytes. Matches may reach back
// at most dictionarySize bytes (rounded up to 16, as the reference decoder
// does) and never before the last dictionary reset.
//
// Untrusted input: more than maxOutput decoded bytes are a DataError; the
// output grows chunk by chunk (a chunk holds at most 2 MiB), by at most
// max(what was decoded, 64 KiB) capped to kLzma2GrowthStep beyond it, never
// by maxOutput at once. On End, *consumed is the number of input bytes read,
// end marker included; on failure the output may hold part of the data.
Lzma2Decode decodeLzma2(const uint8_t *in, std::size_t inSize, uint32_t dictionarySize,
                        uint64_t maxOutput, ByteSink *output, std::size_t *consumed);

} // namespace qvpatch
