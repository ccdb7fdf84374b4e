#pragma once

#include "qvpatch/base/growablearray.h"

#include <cstddef>
#include <new>
#include <type_traits>

namespace qvpatch {

// Objects that keep their address for the pool's lifetime (labels and
// instructions are referred to by pointer), allocated in chunks so that
// millions of them cost a few allocations. Nothing is freed one by one; the
// pool releases everything at once. Never throws: make() returns null when
// memory runs out.
template<typename T, std::size_t ChunkSize = 4096>
class ObjectPool
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "objects are never destroyed one by one");

public:
    ObjectPool() = default;
    ~ObjectPool()
    {
        for (T *chunk : m_Chunks)
            detail::freeArrayStorage(chunk);
    }
    ObjectPool(const ObjectPool &) = delete;
    ObjectPool &operator=(const ObjectPool &) = delete;

    T *make(const T &value)
    {
        if (m_UsedInLast == ChunkSize && !addChunk())
            return nullptr;
        T *slot = m_Chunks.back() + m_UsedInLast++;
        return new (slot) T(value);
    }

private:
    bool addChunk()
    {
        void *block = nullptr;
        std::size_t capacity = 0;
        if (!detail::growArrayStorage(&block, &capacity, ChunkSize, sizeof(T), ChunkSize))
            return false;
        if (!m_Chunks.append(static_cast<T *>(block))) {
            detail::freeArrayStorage(block);
            return false;
        }
        m_UsedInLast = 0;
        return true;
    }

    GrowableArray<T *> m_Chunks{16};
    std::size_t m_UsedInLast = ChunkSize;
};

} // namespace qvpatch
