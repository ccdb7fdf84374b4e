// LZMA2 blocks (property byte, declared size, raw data) as every decoder of
// packages and diffs reads them. The first byte chooses a size limit, so the
// limit check and the growth of the output are both exercised. The streamed
// decoder (liblzma's) reads the first block too, fed a few bytes at a time,
// and must agree with the whole-block decoder (ours, which reads its history
// back from its output) on the verdict and the bytes.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/codec/lzmaioout.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // 0: no limit; otherwise a limit of a few bytes up to 16 MiB.
    const uint64_t limit = data[0] == 0 ? qvpatch::kNoSizeLimit : uint64_t(1) << (data[0] % 25);
    {
        qvpatch::ByteSource whole(data + 1, size - 1);
        qvpatch::ByteSink wholeOutput;
        const bool wholeOk = qvpatch::readLzma2Block(&whole, &wholeOutput, limit);
        // The head in memory, the rest 5 bytes a call.
        const std::size_t head = size - 1 < 8 ? size - 1 : 8;
        std::size_t offset = 1 + head;
        qvpatch::ByteSource streamSource(data + 1, head);
        std::vector<uint8_t> streamed;
        const bool streamedOk = qvpatch::streamLzma2Block(
            &streamSource,
            [&](uint8_t *buffer, std::size_t capacity) {
                std::size_t n = size - offset < 5 ? size - offset : 5;
                n = n < capacity ? n : capacity;
                std::memcpy(buffer, data + offset, n);
                offset += n;
                return std::ptrdiff_t(n);
            },
            [&](const uint8_t *piece, std::size_t n) {
                streamed.insert(streamed.end(), piece, piece + n);
                return true;
            },
            limit);
        if (streamedOk != wholeOk ||
            (wholeOk && (streamed.size() != wholeOutput.length() ||
                         (!streamed.empty() &&
                          std::memcmp(streamed.data(), wholeOutput.data(), streamed.size()) != 0))))
            __builtin_trap();
    }
    qvpatch::ByteSource source(data + 1, size - 1);
    // Back-to-back blocks, as the diff's three-block form holds them.
    for (int i = 0; i < 3 && !source.consumed(); ++i) {
        qvpatch::ByteSink output;
        if (!qvpatch::readLzma2Block(&source, &output, limit))
            break;
    }
    return 0;
}
