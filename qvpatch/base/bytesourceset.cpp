/*
 * Parses a serialized stream set and points each stream at its own slice of the bytes that follow,
 * without copying. The set's bytes are a version, a stream count and one varint length per stream.
 * readNestedSet takes an inner set's count and lengths from stream 0 instead, and carves inner
 * stream i from the front of outer stream i, so the outer streams advance past what the inner set
 * now covers. allConsumed then checks that every live stream was read to its end.
 */
#include "qvpatch/base/bytesourceset.h"

namespace qvpatch {

bool ByteSourceSet::initFromBytes(const uint8_t *bytes, std::size_t n)
{
    ByteSource header(bytes, n);
    uint32_t version = 0;
    if (!header.readU32(&version) || version != kVersion)
        return false;
    uint32_t count = 0;
    if (!header.readU32(&count) || count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.readU32(&lengths[i]))
            return false;
        total += lengths[i];
    }
    // The lengths must cover the rest exactly: lengths 3 and 5 need exactly 8 bytes after the
    // header. The sum is 64-bit, so ten 32-bit lengths cannot overflow it.
    if (total != header.remaining())
        return false;
    m_Count = count;
    const uint8_t *position = header.next();
    // Streams past count are set empty, so stream(i) for any i below kMaxStreams reads nothing.
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        const std::size_t length = i < count ? lengths[i] : 0;
        m_Streams[i].init(position, length);
        position += length;
    }
    return true;
}

bool ByteSourceSet::initFromSource(const ByteSource &source)
{
    return initFromBytes(source.next(), source.remaining());
}

bool ByteSourceSet::readNestedSet(ByteSourceSet *inner)
{
    ByteSource &counts = m_Streams[0];
    uint32_t n = 0;
    // Inner stream i comes from outer stream i, so n may not exceed the outer count. Stream 0 is
    // read first, so inner stream 0 starts after the count and lengths.
    if (m_Count == 0 || !counts.readU32(&n) || n > kMaxStreams || n > m_Count)
        return false;
    uint32_t lengths[kMaxStreams] = {};
    for (uint32_t i = 0; i < n; ++i) {
        if (!counts.readU32(&lengths[i]))
            return false;
    }
    // Unused inner streams are empty, so allConsumed can check all ten.
    inner->m_Count = kMaxStreams;
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        if (i >= n) {
            inner->m_Streams[i].init(nullptr, 0);
            continue;
        }
        ByteSource &outer = m_Streams[i];
        const uint8_t *start = outer.next();
        if (!outer.skip(lengths[i]))
            return false;
        inner->m_Streams[i].init(start, lengths[i]);
    }
    return true;
}

bool ByteSourceSet::allConsumed() const
{
    for (std::size_t i = 0; i < m_Count; ++i) {
        if (!m_Streams[i].consumed())
            return false;
    }
    return true;
}

} // namespace qvpatch
