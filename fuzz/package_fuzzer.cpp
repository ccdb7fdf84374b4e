// "._lzma2_" package decoding over untrusted bytes: the header, the LZMA2
// body, and for directive 2 the program sources, their assembly and the diff.
// Input: the package file itself. The streaming decoder must agree with the
// in-memory one on the verdict and the content.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/package.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The decoder reserves the body's declared size (up to 4 GiB) before it
// decodes. Under AddressSanitizer every such reservation costs seconds, which
// would leave the fuzzer a few runs a second; large declarations are tested
// in the LZMA2 block tests, so the fuzzer skips bodies declaring more than
// this and spends its time on the decoding behind them.
constexpr uint32_t kLargestBody = 16u << 20;

bool declaresLargeBody(const uint8_t *data, std::size_t size)
{
    qvpatch::ByteSource source(data, size);
    uint32_t field = 0;
    for (int i = 0; i < 3; ++i) {
        if (!source.readU32(&field))
            return false;
    }
    uint8_t property = 0;
    uint32_t unpacked = 0;
    return source.readBytes(&property, 1) && source.readU32(&unpacked) && unpacked > kLargestBody;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (declaresLargeBody(data, size))
        return 0;
    qvpatch::ByteSink content;
    const bool ok = qvpatch::decodePackage(data, size, &content);
    std::vector<uint8_t> streamed;
    const bool streamedOk =
        qvpatch::decodePackageTo(data, size, [&](const uint8_t *piece, std::size_t n) {
            streamed.insert(streamed.end(), piece, piece + n);
            return true;
        });
    if (streamedOk != ok ||
        (ok && (streamed.size() != content.length() ||
                (!streamed.empty() &&
                 std::memcmp(streamed.data(), content.data(), streamed.size()) != 0))))
        __builtin_trap();
    return 0;
}
