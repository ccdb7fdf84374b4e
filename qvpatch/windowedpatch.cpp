/*
 * Applies a windowed patch. applyWindowedPatch reads the header, then builds the new file one
 * window at a time, either pointing into the old bytes or running a diff into a reused sink. It
 * checksums every window and hands each one to the writer before the final checksum is known.
 * applyWindowedPatchFiles maps the old and patch files, streams the writer into a fresh temporary
 * file beside the target, and renames it over the target only on C_OK.
 */
#include "qvpatch/windowedpatch.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/base/mappedfile.h"
#include "qvpatch/codec/diff.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvpatch {

namespace {

// Two 32-bit reads, low half first; for example low 5 and high 1 give 0x100000005. Nothing is
// stored when either read fails.
bool readU64(ByteSource *source, uint64_t *value)
{
    uint32_t low = 0;
    uint32_t high = 0;
    if (!source->readU32(&low) || !source->readU32(&high))
        return false;
    *value = uint64_t(high) << 32 | low;
    return true;
}

// Logs the reason under the windowed patch prefix and returns the header status, so every
// structural fault shares one status.
PatchStatus corrupt(const char *what)
{
    logError(std::string("windowed patch: ") + what);
    return C_BAD_ENSEMBLE_HEADER;
}

} // namespace

bool isWindowedPatch(const uint8_t *bytes, std::size_t size)
{
    return size >= sizeof kWindowedPatchMagic &&
           std::memcmp(bytes, kWindowedPatchMagic, sizeof kWindowedPatchMagic) == 0;
}

PatchStatus applyWindowedPatch(const uint8_t *old, std::size_t oldSize, const uint8_t *patch,
                               std::size_t patchSize, const WindowWriter &write)
{
    if (!isWindowedPatch(patch, patchSize)) {
        logError("windowed patch: bad magic");
        return C_BAD_ENSEMBLE_MAGIC;
    }
    // The header fields start right after the magic, which isWindowedPatch has just checked, so
    // the subtraction cannot wrap.
    ByteSource source(patch + sizeof kWindowedPatchMagic, patchSize - sizeof kWindowedPatchMagic);
    uint64_t declaredOld = 0;
    uint64_t newSize = 0;
    uint32_t checksum = 0;
    uint32_t window = 0;
    if (!readU64(&source, &declaredOld) || !readU64(&source, &newSize) ||
        !source.readU32(&checksum) || !source.readU32(&window))
        return corrupt("cannot read the header");
    // The old size must match exactly; a mismatch is reported as a checksum failure, not as a
    // header fault.
    if (declaredOld != oldSize) {
        logError("windowed patch: the old file has another size");
        return C_BAD_CHECKSUM;
    }
    // A zero window would never advance done, so the loop would not end. An empty new file reads
    // no windows, so its window size is not checked.
    if (newSize != 0 && (window == 0 || window > kLargestPatchWindow))
        return corrupt("windows of no bytes or too many");
    uint32_t running = 0xFFFFFFFFu; // engineChecksum of no bytes
    ByteSink piece;
    for (uint64_t done = 0; done < newSize;) {
        // Every window has the declared size except the last; newSize 10 with window 4 gives
        // lengths 4, 4 and 2.
        const uint64_t length = newSize - done < window ? newSize - done : window;
        uint8_t kind = 0;
        uint64_t oldOffset = 0;
        uint32_t oldLength = 0;
        if (!source.readBytes(&kind, 1) || !readU64(&source, &oldOffset) ||
            !source.readU32(&oldLength))
            return corrupt("cannot read a window");
        // Checking the offset first keeps oldSize - oldOffset from wrapping, so offset plus length
        // is never computed and cannot overflow.
        if (oldOffset > oldSize || oldLength > oldSize - oldOffset)
            return corrupt("a window's range lies outside the old file");
        const uint8_t *bytes = nullptr;
        if (kind == 0) {
            if (oldLength != length)
                return corrupt("a copied range is not its window's length");
            // A copy window hands on the old bytes in place, without copying them.
            bytes = old + oldOffset;
        } else if (kind == 1) {
            uint32_t diffLength = 0;
            // The diff length is checked against what is left before the diff's bytes are sliced
            // off and skipped.
            if (!source.readU32(&diffLength) || diffLength > source.remaining())
                return corrupt("cannot read a window's diff");
            ByteSource diff(source.next(), diffLength);
            source.skip(diffLength);
            // The sink is reused for each diff window, and the length check below counts only this
            // window's output.
            piece.release();
            const ByteSource oldRange(old + oldOffset, oldLength);
            // The diff must produce exactly the window's length; a longer or shorter result fails
            // the patch.
            if (!applyDiff(oldRange, &diff, &piece, false, length) || piece.length() != length) {
                logError("windowed patch: a window's diff does not apply");
                return C_APPLY_PATCH_FAILED;
            }
            bytes = piece.data();
        } else {
            return corrupt("unknown window kind");
        }
        // The checksum runs over every window in order, so reordered or substituted windows change
        // it.
        running = engineChecksumUpdate(running, bytes, std::size_t(length));
        // A refusing writer is reported as a write error; bytes already handed on stay with the
        // caller.
        if (length != 0 && !write(bytes, std::size_t(length)))
            return C_WRITE_OPEN_ERROR;
        done += length;
    }
    // Bytes left after the last window make the patch corrupt, even when every window applied.
    if (!source.consumed())
        return corrupt("bytes after the last window");
    // The checksum is known only after the writer has received the whole file, which is why the
    // caller must discard its output on this failure.
    if (running != checksum) {
        logError("windowed patch: crc mismatch");
        return C_BAD_CHECKSUM;
    }
    return C_OK;
}

PatchStatus applyWindowedPatchFiles(const char *oldPath, const char *patchPath, const char *newPath)
{
    MappedFile patchFile(patchPath);
    if (!patchFile.valid()) {
        logError("windowed patch: cannot map the patch file");
        return C_READ_OPEN_ERROR;
    }
    struct stat info;
    // Only an existing regular file of size zero skips mapping; the old side is then a null
    // pointer of size zero, which only windows with empty old ranges can use.
    const bool oldEmpty = ::stat(oldPath, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
    // An empty file cannot be mapped; its bytes are none.
    std::optional<MappedFile> oldFile;
    if (!oldEmpty)
        oldFile.emplace(oldPath);
    // Any other old path that cannot be mapped, a missing one included, ends here before anything
    // is created.
    if (oldFile && !oldFile->valid()) {
        logError("windowed patch: cannot map the old file");
        return C_WRITE_OPEN_ERROR;
    }
    // An existing link, directory or other non-regular entry at newPath is refused; a missing
    // newPath is allowed, because the rename creates it.
    if (::lstat(newPath, &info) == 0 && !S_ISREG(info.st_mode)) {
        logError("windowed patch: the new file's path holds something else");
        return C_WRITE_OPEN_ERROR;
    }
    // The process id and a shared counter keep names distinct across processes and threads. For
    // newPath "out/app.bin", the first name in process 1234 is "out/.qvwindowed-1234-0.part"; a
    // path without a slash gives a name in the current directory.
    static std::atomic<unsigned> counter{0};
    const std::string path(newPath);
    const std::size_t slash = path.rfind('/');
    const std::string temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".qvwindowed-" +
        std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
    // O_EXCL makes creation fail rather than reuse an existing file of that name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        logError("windowed patch: could not write the new file");
        return C_WRITE_OPEN_ERROR;
    }
    PatchStatus status = applyWindowedPatch(
        oldFile ? oldFile->data() : nullptr, oldFile ? oldFile->size() : 0, patchFile.data(),
        patchFile.size(),
        [fd](const uint8_t *bytes, std::size_t count) { return writeAll(fd, bytes, count); });
    // A failing close turns a success into a write error; an earlier failure status is kept as it
    // is.
    if (::close(fd) != 0 && status == C_OK)
        status = C_WRITE_OPEN_ERROR;
    // The rename happens only after the checksum matched, so newPath gets a complete file or stays
    // as it was.
    if (status == C_OK && std::rename(temporary.c_str(), newPath) != 0)
        status = C_WRITE_OPEN_ERROR;
    // The temporary file is removed on every failure. Only write errors are logged here, because
    // the other statuses were logged while applying.
    if (status != C_OK) {
        ::unlink(temporary.c_str());
        if (status == C_WRITE_OPEN_ERROR)
            logError("windowed patch: could not write the new file");
    }
    return status;
}

} // namespace qvpatch
