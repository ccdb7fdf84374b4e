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
};

// Appends one block holding the bytes, compressed at the settings' preset (9 unless set).
bool writeLzma2Block(const uint8_t *bytes, std::size_t n, ByteSink *output,
                     const Lzma2EncoderSettings &settings = {});

} // namespace qvpatch
