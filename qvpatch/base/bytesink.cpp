/*
 * Implements ByteSink over allocateBuffer blocks: writes grow the buffer by doubling, and integers
 * go out as base-128 varints, low 7 bits first. release() and fail() both free the buffer and zero
 * length and capacity, differing only in the failed flag that every write checks first. appendSink
 * hands a whole buffer over when this sink has none yet.
 */
#include "qvpatch/base/bytesink.h"

#include "qvpatch/base/buffers_p.h"

#include "quorlog/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qvpatch {

namespace {
// No allocation made by reserve or writeBytes is smaller than this.
constexpr std::size_t kMinimumAllocation = 256;
// Requests beyond this can never be satisfied; refusing them up front keeps
// hostile sizes from reaching the allocator at all.
constexpr std::size_t kLargestAllocation = PTRDIFF_MAX;
} // namespace

ByteSink::~ByteSink()
{
    freeBuffer(m_Data);
}

void ByteSink::release()
{
    freeBuffer(m_Data);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
    m_Failed = false;
}

void ByteSink::fail()
{
    freeBuffer(m_Data);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
    m_Failed = true;
}

bool ByteSink::reallocate(std::size_t capacity)
{
    if (capacity > kLargestAllocation) {
        fail();
        return false;
    }
    // reallocateBuffer leaves the old block intact on failure, but fail() then frees it, so bytes
    // already written are lost.
    void *grown = reallocateBuffer(m_Data, capacity);
    if (!grown) {
        fail();
        return false;
    }
    m_Data = static_cast<uint8_t *>(grown);
    m_Capacity = capacity;
    return true;
}

bool ByteSink::reserve(std::size_t n)
{
    if (m_Failed)
        return false;
    if (n <= m_Capacity)
        return true;
    // reserve allocates exactly what is asked, without doubling: reserve(100) on an empty sink
    // gets 256, reserve(1000) gets 1000.
    return reallocate(n < kMinimumAllocation ? kMinimumAllocation : n);
}

bool ByteSink::writeBytes(const void *source, std::size_t n)
{
    if (m_Failed)
        return false;
    if (n == 0)
        return true;
    // An overflowing request returns false without entering the failed state.
    if (n > SIZE_MAX - m_Length)
        return false;
    const std::size_t needed = m_Length + n;
    if (needed > m_Capacity) {
        // Example: with length 200 and capacity 256, writing 100 bytes needs 300, so capacity
        // doubles once to 512.
        std::size_t capacity = m_Capacity ? m_Capacity : kMinimumAllocation;
        while (capacity < needed) {
            // Doubling past SIZE_MAX / 2 would wrap, so the capacity settles on exactly what is
            // needed.
            if (capacity > SIZE_MAX / 2) {
                capacity = needed;
                break;
            }
            capacity *= 2;
        }
        if (!reallocate(capacity))
            return false;
    }
    std::memcpy(m_Data + m_Length, source, n);
    m_Length = needed;
    return true;
}

bool ByteSink::writeU32(uint32_t value)
{
    uint8_t bytes[5];
    std::size_t n = 0;
    // At most five bytes for 32 bits; 300 is written as 0xAC 0x02.
    while (value >= 0x80) {
        bytes[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(value);
    return writeBytes(bytes, n);
}

bool ByteSink::writeS32(int32_t value)
{
    const uint32_t u = static_cast<uint32_t>(value);
    // Zigzag keeps small magnitudes short: 0, -1, 1 and -2 become 0, 1, 2 and 3.
    return writeU32((u << 1) ^ (0u - (u >> 31)));
}

bool ByteSink::writeSize(std::size_t value)
{
    const uint32_t narrowed_value = static_cast<uint32_t>(value);
    QUORLOG_ASSERT(value == narrowed_value);
    return writeU32(narrowed_value);
}

bool ByteSink::appendSink(ByteSink &other)
{
    if (m_Capacity == 0 && !m_Failed && !other.m_Failed && &other != this) {
        // Nothing allocated yet: the other buffer becomes this one, which
        // spares a copy of what may be a whole element's bytes.
        m_Data = other.m_Data;
        m_Capacity = other.m_Capacity;
        m_Length = other.m_Length;
        other.m_Data = nullptr;
        other.m_Length = 0;
        other.m_Capacity = 0;
        return true;
    }
    // A failed other makes the result false but leaves this sink usable; the other is released in
    // every case.
    const bool ok = !other.m_Failed && writeBytes(other.m_Data, other.m_Length);
    other.release();
    return ok;
}

void ByteSink::commitReserved(std::size_t n)
{
    // n must fit inside the space reserved beyond the current length.
    QUORLOG_ASSERT(n <= m_Capacity - m_Length);
    m_Length += n;
}

} // namespace qvpatch
