#pragma once

// The stored form of an encoded program: its stream numbers and the two ways
// a column is written. The package writer lays out programs of its own
// shaping in the same form, so both sides share these.

#include "qvpatch/base/bytesink.h"

#include <cstddef>
#include <cstdint>

namespace qvpatch {

// Stream numbers of the stored form.
enum Stream : std::size_t
{
    kOriginsStream = 0, // the image base first
    kOpsStream = 1,
    kCopyBytesStream = 2,
    kAbs32IndexStream = 3,
    kRel32IndexStream = 4,
    kAbs32RvaStream = 5,
    kRel32RvaStream = 6,
    kCopyCountsStream = 7,
    kCheckedStreamCount = 9, // streams 0 to 8 must be consumed; 9 is not looked at
};

// A count, then the values as varints.
template<typename List>
bool writeVarintList(ByteSink &stream, const List &list)
{
    bool ok = stream.writeSize(list.size());
    for (uint32_t value : list)
        ok = stream.writeU32(value) && ok;
    return ok;
}

// A count, then each rva as the varint of its difference to the previous one.
template<typename List>
bool writeVarintDeltas(ByteSink &stream, const List &rvas)
{
    bool ok = stream.writeSize(rvas.size());
    uint32_t previous = 0;
    for (uint32_t rva : rvas) {
        ok = stream.writeU32(rva - previous) && ok;
        previous = rva;
    }
    return ok;
}

} // namespace qvpatch
