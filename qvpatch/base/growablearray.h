#pragma once

#include <cstddef>
#include <type_traits>

namespace qvpatch {

namespace detail {
// Grows the block behind *block (capacity *capacity elements of elementSize
// bytes, null when nothing is allocated) so that it holds at least `needed`
// elements: the first allocation takes max(needed, initialCapacity), later
// ones double until `needed` fits. Contents are kept. Returns false without
// touching the block when the size overflows or the allocation fails.
bool growArrayStorage(void **block, std::size_t *capacity, std::size_t needed,
                      std::size_t elementSize, std::size_t initialCapacity);
void freeArrayStorage(void *block);
} // namespace detail

// A typed array for the engine's long lists (instructions, encoded columns)
// that never throws: every operation that may allocate returns false when
// memory runs out and leaves the array as it was. Storage comes from the
// engine's buffer allocator; elements are moved with memcpy, hence the
// restriction to trivially copyable types. Not copyable; movable.
template<typename T>
class GrowableArray
{
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

public:
    // Nothing is allocated until the first element arrives; the first
    // allocation holds initialCapacity elements (or more if asked for more).
    explicit GrowableArray(std::size_t initialCapacity = 64)
        : m_InitialCapacity(initialCapacity ? initialCapacity : 1)
    {
    }
    ~GrowableArray() { detail::freeArrayStorage(m_Data); }
    GrowableArray(const GrowableArray &) = delete;
    GrowableArray &operator=(const GrowableArray &) = delete;
    GrowableArray(GrowableArray &&other) noexcept { take(other); }
    GrowableArray &operator=(GrowableArray &&other) noexcept
    {
        if (this != &other) {
            detail::freeArrayStorage(m_Data);
            take(other);
        }
        return *this;
    }

    bool append(const T &value)
    {
        if (m_Size == m_Capacity && !grow(m_Size + 1))
            return false;
        m_Data[m_Size++] = value;
        return true;
    }
    // Grows or shrinks to n elements; new elements are copies of fill.
    bool resize(std::size_t n, const T &fill)
    {
        if (n > m_Capacity && !grow(n))
            return false;
        for (std::size_t i = m_Size; i < n; ++i)
            m_Data[i] = fill;
        m_Size = n;
        return true;
    }
    bool reserve(std::size_t n) { return n <= m_Capacity || grow(n); }
    // Drops the elements beyond the first n (n <= size()); keeps the storage.
    void truncate(std::size_t n)
    {
        if (n < m_Size)
            m_Size = n;
    }
    void clear() { m_Size = 0; }
    // Frees the storage; the next append allocates afresh.
    void release()
    {
        detail::freeArrayStorage(m_Data);
        m_Data = nullptr;
        m_Size = 0;
        m_Capacity = 0;
    }

    std::size_t size() const { return m_Size; }
    std::size_t capacity() const { return m_Capacity; }
    bool empty() const { return m_Size == 0; }
    // Indexes must be below size(); callers check untrusted ones first.
    T &operator[](std::size_t i) { return m_Data[i]; }
    const T &operator[](std::size_t i) const { return m_Data[i]; }
    T &back() { return m_Data[m_Size - 1]; }
    const T &back() const { return m_Data[m_Size - 1]; }
    T *data() { return m_Data; }
    const T *data() const { return m_Data; }
    T *begin() { return m_Data; }
    T *end() { return m_Data + m_Size; }
    const T *begin() const { return m_Data; }
    const T *end() const { return m_Data + m_Size; }

private:
    bool grow(std::size_t needed)
    {
        void *block = m_Data;
        if (!detail::growArrayStorage(&block, &m_Capacity, needed, sizeof(T), m_InitialCapacity))
            return false;
        m_Data = static_cast<T *>(block);
        return true;
    }
    void take(GrowableArray &other)
    {
        m_Data = other.m_Data;
        m_Size = other.m_Size;
        m_Capacity = other.m_Capacity;
        m_InitialCapacity = other.m_InitialCapacity;
        other.m_Data = nullptr;
        other.m_Size = 0;
        other.m_Capacity = 0;
    }

    T *m_Data = nullptr;
    std::size_t m_Size = 0;
    std::size_t m_Capacity = 0;
    std::size_t m_InitialCapacity = 64;
};

} // namespace qvpatch
