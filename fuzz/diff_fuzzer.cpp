// QVDIFF10 application over untrusted old bytes and an untrusted diff.
// Input: one flag byte (bit 0: the diff has the header form), the old
// length as 16-bit little-endian, the old bytes, then the diff.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/codec/diff.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const bool withHeader = data[0] & 1;
    std::size_t oldLength = data[1] | (static_cast<std::size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    if (oldLength > size)
        oldLength = size;
    const qvpatch::ByteSource old(data, oldLength);
    qvpatch::ByteSource patch(data + oldLength, size - oldLength);
    qvpatch::ByteSink output;
    qvpatch::applyDiff(old, &patch, &output, withHeader);
    return 0;
}
