#pragma once

#include "qvpatch/gen/lzma2writer.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

class ByteSink;

struct WindowedPatchOptions
{
    // The new file's windows; each diff reads the old file's bytes of the
    // same range widened by the margin on either side, so that content that
    // moved by less than the margin is still found.
    uint32_t windowSize = 64u << 20;
    uint32_t margin = 1u << 20;
    ProgressFunction progress;
};

// Appends a windowed patch (qvpatch/windowedpatch.h) from the old bytes to
// the new ones: a window equal to the old bytes at the same offset is a
// copy, any other a diff (method 1). Memory is the diff writer's for one
// window and its margins, whatever the size of the files. Logs at level
// ERROR and returns false on failure.
bool writeWindowedPatch(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                        std::size_t newLength, ByteSink *patch,
                        const WindowedPatchOptions &options = {});

} // namespace qvpatch
