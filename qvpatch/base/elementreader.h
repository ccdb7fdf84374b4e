#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvpatch {

// Checked little-endian access to the bytes of one element (an executable or
// a part of one). Every offset and length a file states is untrusted: the
// reads test the whole range first, without overflow, and fail cleanly past
// the end instead of touching memory outside the element. Disassemblers read
// only through this class. The bytes are borrowed and must outlive the reader.
class ElementReader
{
public:
    ElementReader() = default;
    ElementReader(const uint8_t *data, std::size_t length)
        : m_Data(data)
        , m_Length(length)
    {
    }

    const uint8_t *data() const { return m_Data; }
    std::size_t length() const { return m_Length; }

    // True when [offset, offset + length) lies inside the element. A range of
    // length 0 is contained when offset <= length() (the end itself counts).
    bool contains(uint64_t offset, uint64_t length) const
    {
        return offset <= m_Length && length <= m_Length - offset;
    }

    // A pointer to the checked range [offset, offset + length), or null when
    // it is not contained. Instructions that borrow element bytes take their
    // pointers from here.
    const uint8_t *pointer(uint64_t offset, uint64_t length) const
    {
        return contains(offset, length) ? m_Data + offset : nullptr;
    }

    // A reader over [offset, offset + length) with offsets counted from its
    // start, or nothing when the range is not contained.
    std::optional<ElementReader> slice(uint64_t offset, uint64_t length) const
    {
        if (!contains(offset, length))
            return std::nullopt;
        return ElementReader(m_Data + offset, static_cast<std::size_t>(length));
    }

    // The reader over the first min(length(), n) bytes.
    ElementReader prefix(uint64_t n) const
    {
        return ElementReader(m_Data, n < m_Length ? static_cast<std::size_t>(n) : m_Length);
    }

    std::optional<uint8_t> read8(uint64_t offset) const
    {
        if (!contains(offset, 1))
            return std::nullopt;
        return m_Data[offset];
    }
    std::optional<uint16_t> read16(uint64_t offset) const
    {
        if (!contains(offset, 2))
            return std::nullopt;
        return static_cast<uint16_t>(load(offset, 2));
    }
    std::optional<uint32_t> read32(uint64_t offset) const
    {
        if (!contains(offset, 4))
            return std::nullopt;
        return static_cast<uint32_t>(load(offset, 4));
    }
    // Branch displacements are signed 32-bit fields.
    std::optional<int32_t> readS32(uint64_t offset) const
    {
        if (!contains(offset, 4))
            return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(load(offset, 4)));
    }
    std::optional<uint64_t> read64(uint64_t offset) const
    {
        if (!contains(offset, 8))
            return std::nullopt;
        return load(offset, 8);
    }

private:
    // Byte by byte: element fields have no alignment, and the host order
    // must not matter. Compilers turn this into a single load.
    uint64_t load(uint64_t offset, unsigned size) const
    {
        uint64_t value = 0;
        for (unsigned i = size; i-- > 0;)
            value = (value << 8) | m_Data[offset + i];
        return value;
    }

    const uint8_t *m_Data = nullptr;
    std::size_t m_Length = 0;
};

} // namespace qvpatch
