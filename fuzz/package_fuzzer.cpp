// "._lzma2_" package decoding over untrusted bytes: the header, the LZMA2
// body, and for directive 2 the program sources, their assembly and the diff.
// Input: the package file itself.
#include "qvpatch/bytesink.h"
#include "qvpatch/package.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qvpatch::ByteSink content;
    qvpatch::decodePackage(data, size, &content);
    return 0;
}
