/*
 * Writes and checks the file forms a release publishes: gzip files, packages and patches.
 * writeGzipFile compresses into a temporary file beside the target and renames it over the target
 * only on full success. gzipGivesBack, packageGivesBack and patchGivesBack decode a form piece by
 * piece and compare each piece with the content it must reproduce. On a mismatch or a decode
 * failure they return false and explain why in *error. limitText formats a byte limit for
 * messages.
 */
#include "publishedforms.h"

#include "commandline.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/ensemblepatch.h"
#include "qvpatch/package.h"
#include "qvpatch/windowedpatch.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// zlib counts in 32-bit units: every call gets at most this much.
constexpr std::size_t kChunk = 1u << 20;

// Owns a z_stream for inflating and ends it in its destructor, so every return from gzipGivesBack
// releases zlib's state. init must succeed before the stream is used.
class GzipInput
{
public:
    GzipInput() = default;
    ~GzipInput() { inflateEnd(&m_Stream); }
    GzipInput(const GzipInput &) = delete;
    GzipInput &operator=(const GzipInput &) = delete;
    // Window bits 15 + 16 accept only a gzip wrapper.
    bool init() { return inflateInit2(&m_Stream, 15 + 16) == Z_OK; }
    z_stream *stream() { return &m_Stream; }

private:
    z_stream m_Stream{};
};

} // namespace

std::string limitText(uint64_t limit)
{
    const uint64_t gib = uint64_t(1) << 30;
    // For a limit of 2147483647, limit + 1 is 2^31 and the text reads "2 GiB (2147483647 bytes)".
    return std::to_string((limit + 1) / gib) + " GiB (" + std::to_string(limit) + " bytes)";
}

bool writeGzipFile(const uint8_t *data, std::size_t n, const std::string &path, std::string *error)
{
    // The output path is checked before any compression work.
    if (!isWritableOutput(path, error))
        return false;
    const std::string temporary = temporaryPathFor(path);
    std::FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    z_stream stream{};
    // Window bits 15 + 16: a gzip wrapper with a zero time stamp, so the same
    // input always gives the same bytes.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fclose(file);
        std::remove(temporary.c_str());
        *error = "gzip: cannot initialise zlib";
        return false;
    }
    // One output buffer, reused for every deflate call.
    const std::unique_ptr<uint8_t[]> out(new uint8_t[kChunk]);
    std::size_t offset = 0;
    int result = Z_OK;
    bool written = true;
    while (result == Z_OK && written) {
        // Takes the smaller of what remains and kChunk; for example 2.5 MiB goes in as 1 MiB, 1
        // MiB and 0.5 MiB.
        const std::size_t take = n - offset < kChunk ? n - offset : kChunk;
        stream.next_in = const_cast<Bytef *>(data + offset);
        stream.avail_in = uInt(take);
        // Z_FINISH goes only with the last chunk; an empty input (n 0) finishes on the first pass
        // with zero bytes.
        const int flush = offset + take == n ? Z_FINISH : Z_NO_FLUSH;
        // One input chunk may need several output chunks.
        do {
            stream.next_out = out.get();
            stream.avail_out = uInt(kChunk);
            result = deflate(&stream, flush);
            const std::size_t produced = kChunk - stream.avail_out;
            if (produced && std::fwrite(out.get(), 1, produced, file) != produced)
                written = false;
        } while (written && result == Z_OK && stream.avail_out == 0);
        // Advances by what deflate actually consumed, not by what it was offered.
        offset += take - stream.avail_in;
        // Z_BUF_ERROR means no progress was possible; with this chunk used up and no finish asked
        // for, that is harmless.
        if (result == Z_BUF_ERROR && stream.avail_in == 0 && flush == Z_NO_FLUSH)
            result = Z_OK; // nothing to do with this chunk yet: take the next
    }
    deflateEnd(&stream);
    const bool closed = std::fclose(file) == 0;
    // Write errors are reported before compression errors, using errno from the failing call.
    if (!written || !closed) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    // Success needs the end of the stream and all n input bytes consumed.
    if (result != Z_STREAM_END || offset != n) {
        *error = "gzip: compression failed";
        std::remove(temporary.c_str());
        return false;
    }
    // The rename happens only after everything before it succeeded.
    return replaceFile(temporary, path, error);
}

bool gzipGivesBack(const uint8_t *gzip, std::size_t gzipSize, const uint8_t *content, std::size_t n,
                   std::string *error)
{
    GzipInput input;
    if (!input.init()) {
        *error = "gzip: cannot initialise zlib";
        return false;
    }
    z_stream *stream = input.stream();
    const std::unique_ptr<uint8_t[]> out(new uint8_t[kChunk]);
    std::size_t in = 0;
    std::size_t compared = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        // New input is handed over only once zlib has used up the previous chunk; in counts the
        // bytes handed over so far.
        if (stream->avail_in == 0) {
            const std::size_t take = gzipSize - in < kChunk ? gzipSize - in : kChunk;
            stream->next_in = const_cast<Bytef *>(gzip + in);
            stream->avail_in = uInt(take);
            in += take;
        }
        stream->next_out = out.get();
        stream->avail_out = uInt(kChunk);
        result = inflate(stream, Z_NO_FLUSH);
        const std::size_t produced = kChunk - stream->avail_out;
        // Output beyond the remaining content also counts as a difference; the reported byte is
        // where this output piece starts.
        if (produced > n - compared || std::memcmp(out.get(), content + compared, produced) != 0) {
            *error = "the gzip file differs from its file at byte " + std::to_string(compared);
            return false;
        }
        compared += produced;
        // Z_BUF_ERROR while input remains only means zlib needs the next chunk.
        if (result == Z_BUF_ERROR && in < gzipSize)
            result = Z_OK;
    }
    if (result != Z_STREAM_END) {
        *error = "the gzip file does not decompress (zlib " + std::to_string(result) + ")";
        return false;
    }
    // Also rejects bytes left after the end of the gzip stream, and any input never handed to
    // zlib.
    if (compared != n || stream->avail_in != 0 || in != gzipSize) {
        *error =
            "the gzip file gives " + std::to_string(compared) + " bytes of " + std::to_string(n);
        return false;
    }
    return true;
}

bool packageGivesBack(const uint8_t *package, std::size_t packageSize, const uint8_t *content,
                      std::size_t n, std::string *error)
{
    std::size_t compared = 0;
    bool differs = false;
    // Decodes piece by piece; returning false from the callback stops the decoding.
    const bool decoded = qvpatch::decodePackageTo(
        package, packageSize, [&](const uint8_t *piece, std::size_t count) {
            if (count > n - compared || std::memcmp(piece, content + compared, count) != 0) {
                differs = true;
                return false;
            }
            compared += count;
            return true;
        });
    // A mismatch, or a clean decode that came up short, reports the offset; for example 10 of 12
    // bytes gives "differs from its file at byte 10". Only a decode failure without a mismatch
    // reports "does not decode".
    if (!decoded || compared != n) {
        *error = differs || decoded
                     ? "the package differs from its file at byte " + std::to_string(compared)
                     : std::string("the package does not decode");
        return false;
    }
    return true;
}

bool patchGivesBack(const uint8_t *oldBytes, std::size_t oldSize, const uint8_t *patch,
                    std::size_t patchSize, const uint8_t *newBytes, std::size_t newSize,
                    std::string *error)
{
    // Windowed patches are applied in a stream and compared piece by piece; every other patch is
    // applied as an ensemble patch into memory and compared whole.
    if (qvpatch::isWindowedPatch(patch, patchSize)) {
        std::size_t compared = 0;
        const qvpatch::PatchStatus status = qvpatch::applyWindowedPatch(
            oldBytes, oldSize, patch, patchSize, [&](const uint8_t *piece, std::size_t count) {
                // A piece longer than the remaining new content, or one that differs, stops the
                // application.
                if (count > newSize - compared ||
                    std::memcmp(piece, newBytes + compared, count) != 0)
                    return false;
                compared += count;
                return true;
            });
        if (status != qvpatch::C_OK || compared != newSize) {
            *error = "the windowed patch does not give the new file (status " +
                     std::to_string(int(status)) + ")";
            return false;
        }
        return true;
    }
    const qvpatch::ByteSource old(oldBytes, oldSize);
    qvpatch::ByteSource patchSource(patch, patchSize);
    qvpatch::ByteSink result;
    const qvpatch::PatchStatus status =
        qvpatch::applyEnsemblePatchStreams(old, &patchSource, &result);
    if (status != qvpatch::C_OK) {
        *error = "the patch does not apply (status " + std::to_string(int(status)) + ")";
        return false;
    }
    // The byte comparison is skipped for an empty new file, where only the lengths need to match.
    if (result.length() != newSize ||
        (newSize != 0 && std::memcmp(result.data(), newBytes, newSize) != 0)) {
        *error = "the patch does not give the new file";
        return false;
    }
    return true;
}
