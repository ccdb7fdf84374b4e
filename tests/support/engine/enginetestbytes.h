#pragma once

// Byte helpers the engine's tests and fuzz targets share: a whole file, what
// a sink holds, the engine's checksum of some bytes, a stream set written by
// hand, and whether the build runs under AddressSanitizer (the corpus tests
// skip their largest files there).

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/checksum.h"

#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

using Bytes = std::vector<uint8_t>;

// The whole file, or nothing when it cannot be read.
Bytes readFile(const std::string &path);
// The directory of the running executable (cross-compiled fixtures are built
// next to it).
std::string executableDirectory();

inline Bytes sinkBytes(const qvpatch::ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

inline uint32_t checksumOf(const Bytes &bytes)
{
    return qvpatch::engineChecksum(bytes.data(), bytes.size());
}

// A serialized stream set: version, count, lengths, then the bytes.
inline Bytes streamSet(const std::vector<Bytes> &streams)
{
    qvpatch::ByteSink sink;
    sink.writeU32(20090218);
    sink.writeU32(uint32_t(streams.size()));
    for (const Bytes &s : streams)
        sink.writeU32(uint32_t(s.size()));
    for (const Bytes &s : streams)
        sink.writeBytes(s.data(), s.size());
    return sinkBytes(sink);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

} // namespace enginetest
