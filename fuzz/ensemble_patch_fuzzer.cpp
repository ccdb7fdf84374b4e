// Ensemble patch application to a fixed real old file (a small i686 shared
// object, fuzz/data/ensemble-old-i686.so) and an untrusted patch.
// Input: one mode byte, then
//   mode bit 0 clear: the whole patch file;
//   mode bit 0 set:   the target checksum (32-bit little-endian) and the
//                     decompressed patch body. The harness adds the header
//                     with the old file's true checksum and stores the body
//                     in an LZMA2 block of uncompressed chunks, so mutations
//                     reach the stream set, the corrections and the encoded
//                     programs instead of stopping at the checksum or the
//                     compressed data.
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/ensemblepatch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const std::vector<uint8_t> &oldFile()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> content;
        std::FILE *file = std::fopen(QVX_FUZZ_ENSEMBLE_OLD, "rb");
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", QVX_FUZZ_ENSEMBLE_OLD);
            std::abort();
        }
        uint8_t buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            content.insert(content.end(), buffer, buffer + n);
        std::fclose(file);
        return content;
    }();
    return bytes;
}

// An LZMA2 block holding the bytes as uncompressed chunks: control 1 (the
// first, resetting the dictionary) or 2, the chunk size minus one as 16-bit
// big-endian, the bytes; then the end marker.
void storeBlock(const uint8_t *bytes, std::size_t n, qvpatch::ByteSink *out)
{
    const uint8_t property = 0;
    out->writeBytes(&property, 1);
    out->writeSize(n);
    bool first = true;
    while (n > 0) {
        const std::size_t chunk = n < 65536 ? n : 65536;
        const uint8_t header[3] = {static_cast<uint8_t>(first ? 1 : 2),
                                   static_cast<uint8_t>((chunk - 1) >> 8),
                                   static_cast<uint8_t>(chunk - 1)};
        out->writeBytes(header, 3);
        out->writeBytes(bytes, chunk);
        bytes += chunk;
        n -= chunk;
        first = false;
    }
    const uint8_t end = 0;
    out->writeBytes(&end, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::vector<uint8_t> &old = oldFile();
    const qvpatch::ByteSource oldSource(old.data(), old.size());
    qvpatch::ByteSink patch;
    if (data[0] & 1) {
        if (size < 5)
            return 0;
        const uint32_t target = data[1] | (uint32_t(data[2]) << 8) | (uint32_t(data[3]) << 16) |
                                (uint32_t(data[4]) << 24);
        patch.writeU32(7696195);
        patch.writeU32(20110216);
        patch.writeU32(qvpatch::engineChecksum(old.data(), old.size()));
        patch.writeU32(target);
        patch.writeU32(0);
        storeBlock(data + 5, size - 5, &patch);
    } else {
        patch.writeBytes(data + 1, size - 1);
    }
    qvpatch::ByteSource patchSource(patch.data(), patch.length());
    qvpatch::ByteSink result;
    qvpatch::applyEnsemblePatchStreams(oldSource, &patchSource, &result);
    return 0;
}
