// Stream sets: the serialized set, the sets read from its streams (as the
// package's disassembled body holds them) and the nested sets of encoded
// programs.
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/bytesourceset.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qvpatch::ByteSourceSet outer;
    if (!outer.initFromBytes(data, size))
        return 0;
    outer.allConsumed();
    for (std::size_t i = 0; i < outer.count(); ++i) {
        qvpatch::ByteSourceSet inner;
        if (inner.initFromSource(outer.stream(i))) {
            qvpatch::ByteSourceSet nested;
            inner.readNestedSet(&nested);
        }
    }
    qvpatch::ByteSourceSet nested;
    outer.readNestedSet(&nested);
    return 0;
}
