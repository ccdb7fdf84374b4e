#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qvpatch {

class ByteSink;

// The encoder of the LZMA2 blocks that readLzma2Block (qvpatch/lzmaioout.h)
// decodes: the generation side only, never linked into the updater.

// Reports how many of the total input bytes have been compressed so far.
using ProgressFunction = std::function<void(uint64_t done, uint64_t total)>;

// Literal coding from an offset of the input on: LZMA2 chunk headers carry
// lc/lp/pb, so a block may change them between its parts and any decoder
// follows. lc + lp must not exceed 4.
struct Lzma2Segment
{
    std::size_t begin = 0;
    uint8_t lc = 3; // literal context bits (liblzma's default)
    uint8_t lp = 0; // literal position bits
    uint8_t pb = 2; // position bits
};

struct Lzma2EncoderSettings
{
    // Longest match the encoder looks for; 0 keeps level 9's own (64). Data
    // made of long runs (a diff block is mostly zero bytes) compresses
    // markedly better with 273, at about twice the encoding time.
    uint32_t niceLength = 0;
    // The liblzma preset (0 fastest to 9 smallest). Written blocks use 9;
    // lower levels serve to estimate sizes cheaply.
    uint32_t preset = 9;
    ProgressFunction progress;
    // Parts of the input coded with their own lc/lp/pb, in ascending order
    // of begin; before the first, the preset's. Each change ends a chunk
    // and resets the coder's state (not its dictionary), which costs a few
    // bytes, so it pays only between parts of different kinds.
    static constexpr std::size_t kMaxSegments = 8;
    Lzma2Segment segments[kMaxSegments];
    std::size_t segmentCount = 0;
};

// Appends one block holding the bytes, compressed at the settings' preset (9 unless set).
bool writeLzma2Block(const uint8_t *bytes, std::size_t n, ByteSink *output,
                     const Lzma2EncoderSettings &settings = {});

} // namespace qvpatch
