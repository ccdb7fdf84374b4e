// Windowed patches over untrusted bytes: the header, the windows, the diffs
// inside them and the ranges they name. The old file is fixed (the pattern
// below); the input is the patch. The seeds were written by the windowed
// patch writer from this old file to versions of it.
#include "qvpatch/windowedpatch.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> oldFile()
{
    std::vector<uint8_t> old(4096);
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = uint8_t(i * 31 % 251);
    return old;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static const std::vector<uint8_t> old = oldFile();
    std::size_t written = 0;
    qvpatch::applyWindowedPatch(old.data(), old.size(), data, size,
                                [&written](const uint8_t *, std::size_t count) {
                                    written += count;
                                    // Declared sizes are untrusted: stop
                                    // where no real window set would go.
                                    return written <= (64u << 20);
                                });
    return 0;
}
