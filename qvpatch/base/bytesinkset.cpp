/*
 * Lays a ByteSinkSet out in the form ByteSourceSet reads: the version bytes, the stream count and
 * each stream's length, then the ten streams in order. A nested set is spread over the outer
 * streams, its count and lengths on stream 0, so its bytes travel inside them.
 */
#include "qvpatch/base/bytesinkset.h"

#include "qvpatch/base/bytesourceset.h"

namespace qvpatch {

bool ByteSinkSet::writeNestedSet(ByteSinkSet *inner)
{
    // Only up to the last non-empty stream: if only inner streams 0 and 3 hold bytes, n is 4 and
    // four lengths are written.
    std::size_t n = 0;
    for (std::size_t i = 0; i < kStreamCount; ++i) {
        if (inner->m_Streams[i].length() != 0)
            n = i + 1;
    }
    // The count and lengths land in stream 0 ahead of inner stream 0's bytes, which the loop below
    // appends after them.
    ByteSink &counts = m_Streams[0];
    if (!counts.writeSize(n))
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!counts.writeSize(inner->m_Streams[i].length()))
            return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!m_Streams[i].appendSink(inner->m_Streams[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::serializeHeaderTo(ByteSink *output) const
{
    static const uint8_t kVersionBytes[] = {0xEA, 0x9A, 0xCA, 0x09};
    // The assertion ties this byte table to the reader's version constant.
    static_assert(ByteSourceSet::kVersion == 20090218, "version bytes follow the version");
    if (!output->writeBytes(kVersionBytes, sizeof kVersionBytes) ||
        !output->writeSize(kStreamCount))
        return false;
    for (const ByteSink &stream : m_Streams) {
        if (stream.failed() || !output->writeSize(stream.length()))
            return false;
    }
    return true;
}

bool ByteSinkSet::serializeTo(ByteSink *output)
{
    ByteSink header;
    if (!serializeHeaderTo(&header))
        return false;
    // One reservation covers header and streams, so the appends that follow copy without growing
    // the output again.
    std::size_t total = output->length();
    for (ByteSink &stream : m_Streams)
        total += stream.length();
    if (!output->reserve(total + header.length()) || !output->appendSink(header))
        return false;
    for (ByteSink &stream : m_Streams) {
        if (!output->appendSink(stream))
            return false;
    }
    return true;
}

} // namespace qvpatch
