// LZMA2 blocks (property byte, declared size, raw data) as every decoder of
// packages and diffs reads them. The first byte chooses a size limit, so the
// limit check and the growth of the output are both exercised.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/codec/lzmaioout.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // 0: no limit; otherwise a limit of a few bytes up to 16 MiB.
    const uint64_t limit = data[0] == 0 ? qvpatch::kNoSizeLimit : uint64_t(1) << (data[0] % 25);
    qvpatch::ByteSource source(data + 1, size - 1);
    // Back-to-back blocks, as the diff's three-block form holds them.
    for (int i = 0; i < 3 && !source.consumed(); ++i) {
        qvpatch::ByteSink output;
        if (!qvpatch::readLzma2Block(&source, &output, limit))
            break;
    }
    return 0;
}
