/*
 * Untyped growth and release behind GrowableArray and ObjectPool, counted in elements.
 */
#include "qvpatch/base/growablearray.h"

#include "qvpatch/base/buffers_p.h"

#include <cstdint>

namespace qvpatch::detail {

bool growArrayStorage(void **block, std::size_t *capacity, std::size_t needed,
                      std::size_t elementSize, std::size_t initialCapacity)
{
    std::size_t grown = *block ? *capacity : initialCapacity;
    if (grown == 0)
        grown = 1;
    // Doubling, for example capacity 64 and needed 200 goes 128, then 256.
    while (grown < needed) {
        // Stops before doubling would wrap.
        if (grown > SIZE_MAX / 2)
            return false;
        grown *= 2;
    }
    // The byte size must fit in size_t too.
    if (grown > SIZE_MAX / elementSize)
        return false;
    void *resized = reallocateBuffer(*block, grown * elementSize);
    if (!resized)
        return false;
    *block = resized;
    *capacity = grown;
    return true;
}

void freeArrayStorage(void *block)
{
    freeBuffer(block);
}

} // namespace qvpatch::detail
