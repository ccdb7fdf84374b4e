/*
 * Writes a windowed patch by cutting the new file into fixed-size windows and encoding each one
 * independently against the old file. A window that matches the old bytes at the same offset is
 * stored as a copy. A window with few changes becomes a single-triple in-place diff, and any other
 * window becomes a method-1 diff against the old range around it, widened by the margin. Every
 * diff is built in its own ByteSink and then appended, so it is measured before its length is
 * written.
 */
#include "qvpatch/gen/windowedpatchwriter.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/codec/diffformat_p.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/gen/lzma2writer.h"
#include "qvpatch/windowedpatch.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qvpatch {

namespace {

bool writeU64(ByteSink *sink, uint64_t value)
{
    // Written as the low word first, then the high word.
    return sink->writeU32(uint32_t(value)) && sink->writeU32(uint32_t(value >> 32));
}

// A window that changed in place (same length, same offset, few bytes
// differing: an asset edited where it lies) needs no matching: one control
// triple adds the byte differences to the old bytes at the same offset. The
// differences are mostly zero and compress to almost nothing; matching would
// cost far more, and on long runs of one byte value very much more.
bool writeInPlaceDiff(const uint8_t *oldBytes, const uint8_t *newBytes, std::size_t length,
                      ByteSink *diff)
{
    // Each difference wraps mod 256. Example: old 0xFF and new 0x01 give 0x02.
    std::vector<uint8_t> differences(length);
    for (std::size_t i = 0; i < length; ++i)
        differences[i] = uint8_t(newBytes[i] - oldBytes[i]);
    ByteSink control;
    const uint8_t noExtra = 0;
    // One triple of (length, 0, 0), written before the method byte and the new length, and
    // followed by three LZMA2 blocks: the control, the differences and an empty extra block.
    return control.writeS32(int32_t(length)) && control.writeS32(0) && control.writeS32(0) &&
           diff->writeBytes(&kDiffMethodThreeBlocks, 1) && diff->writeU32(uint32_t(length)) &&
           writeLzma2Block(control.data(), control.length(), diff) &&
           writeLzma2Block(differences.data(), differences.size(), diff) &&
           writeLzma2Block(&noExtra, 0, diff);
}

// Few enough differing bytes at the same offset for the in-place form.
bool changedInPlace(const uint8_t *oldBytes, const uint8_t *newBytes, std::size_t length)
{
    // Allows up to one percent of the bytes to differ. Example: 1000 bytes allow 10, and the 11th
    // difference fails. Below 100 bytes none may differ, and identical windows are already stored
    // as copies.
    const std::size_t allowed = length / 100;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (oldBytes[i] != newBytes[i] && ++differing > allowed)
            return false;
    }
    return true;
}

} // namespace

bool writeWindowedPatch(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
                        std::size_t newLength, ByteSink *patch, const WindowedPatchOptions &options)
{
    const uint64_t window = options.windowSize;
    // Bounding window + 2·margin keeps each old range and new window within the 32-bit length
    // fields written below.
    if (window == 0 || window > kLargestPatchWindow ||
        window + 2 * uint64_t(options.margin) >= 0x7FFFFFFFu) {
        logError("windowed patch writer: windows must hold 1 byte to 256 MiB, with their "
                 "margins less than 2 GiB");
        return false;
    }
    // With newLength zero the loop is skipped and the patch is this header alone.
    bool ok = patch->writeBytes(kWindowedPatchMagic, sizeof kWindowedPatchMagic) &&
              writeU64(patch, oldLength) && writeU64(patch, newLength) &&
              patch->writeU32(engineChecksum(newBytes, newLength)) &&
              patch->writeU32(uint32_t(window));
    for (std::size_t start = 0; ok && start < newLength; start += std::size_t(window)) {
        const std::size_t length = std::min<std::size_t>(std::size_t(window), newLength - start);
        if (start + length <= oldLength &&
            std::memcmp(oldBytes + start, newBytes + start, length) == 0) {
            const uint8_t copy = 0;
            // Kind 0: the old offset and the length of the bytes to copy.
            ok = patch->writeBytes(&copy, 1) && writeU64(patch, start) &&
                 patch->writeU32(uint32_t(length));
        } else if (start + length <= oldLength &&
                   changedInPlace(oldBytes + start, newBytes + start, length)) {
            ByteSink diff;
            const uint8_t kind = 1;
            ok = writeInPlaceDiff(oldBytes + start, newBytes + start, length, &diff) &&
                 patch->writeBytes(&kind, 1) && writeU64(patch, start) &&
                 patch->writeU32(uint32_t(length)) && patch->writeU32(uint32_t(diff.length())) &&
                 patch->writeBytes(diff.data(), diff.length());
        } else {
            // A window past the old file's end anchors at that end, so it still reads the old
            // file's last margin. Example: old 100 MiB, start 200 MiB, margin 1 MiB gives old
            // range [99 MiB, 100 MiB).
            const std::size_t anchor = std::min(start, oldLength);
            const std::size_t oldBegin = anchor - std::min<std::size_t>(anchor, options.margin);
            const std::size_t oldEnd =
                std::min<std::size_t>(oldLength, start + length + options.margin);
            ByteSink diff;
            DiffOptions diffOptions;
            diffOptions.method = 1;
            const uint8_t kind = 1;
            ok = writeDiff(oldBytes + oldBegin, oldEnd - oldBegin, newBytes + start, length, &diff,
                           diffOptions) &&
                 patch->writeBytes(&kind, 1) && writeU64(patch, oldBegin) &&
                 patch->writeU32(uint32_t(oldEnd - oldBegin)) &&
                 patch->writeU32(uint32_t(diff.length())) &&
                 patch->writeBytes(diff.data(), diff.length());
        }
        // Reported after each window, with the count of new bytes done so far.
        if (options.progress)
            options.progress(start + length, newLength);
    }
    if (!ok)
        logError("windowed patch writer: could not write the patch");
    return ok;
}

} // namespace qvpatch
