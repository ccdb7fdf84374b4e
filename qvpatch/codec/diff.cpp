#include "qvpatch/codec/diff.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/codec/diffformat_p.h"
#include "qvpatch/codec/lzmaioout.h"

#include <algorithm>
#include <cstring>

namespace qvpatch {

namespace {

// Reads the three method-0 lengths and covers the blocks that follow them.
// The lengths must fit in what the payload still holds.
bool locateStoredBlocks(ByteSource *payload, ByteSource *control, ByteSource *diff,
                        ByteSource *extra)
{
    uint32_t controlLength = 0;
    uint32_t diffLength = 0;
    uint32_t extraLength = 0;
    if (!payload->readU32(&controlLength) || !payload->readU32(&diffLength) ||
        !payload->readU32(&extraLength))
        return false;
    const uint64_t total = uint64_t(controlLength) + diffLength + extraLength;
    if (total > payload->remaining())
        return false;
    const uint8_t *start = payload->next();
    control->init(start, controlLength);
    diff->init(start + controlLength, diffLength);
    extra->init(start + controlLength + diffLength, extraLength);
    return payload->skip(static_cast<std::size_t>(total));
}

// Adds the old bytes [position, position + n) of the pieces to run. The
// range lies inside the pieces' total length.
void addOldBytes(const BytePiece *pieces, std::size_t pieceCount, uint64_t position, uint8_t *run,
                 std::size_t n)
{
    std::size_t piece = 0;
    while (piece < pieceCount && position >= pieces[piece].length) {
        position -= pieces[piece].length;
        ++piece;
    }
    while (n != 0 && piece < pieceCount) {
        const std::size_t take =
            std::min<uint64_t>(n, pieces[piece].length - static_cast<std::size_t>(position));
        const uint8_t *from = pieces[piece].data + position;
        for (std::size_t i = 0; i < take; ++i)
            run[i] = static_cast<uint8_t>(run[i] + from[i]);
        run += take;
        n -= take;
        position = 0;
        ++piece;
    }
}

// The old bytes: pieces one after another, never copied into one buffer.
struct OldBytes
{
    OldBytes(const BytePiece *first, std::size_t n)
        : pieces(first)
        , count(n)
    {
        for (std::size_t i = 0; i < n; ++i)
            length += first[i].length;
    }

    const BytePiece *pieces;
    std::size_t count;
    uint64_t length = 0;
};

// The three blocks a diff is made of. The sources point into the sinks when
// the blocks were compressed, or into the patch itself when they were stored.
struct DiffBlocks
{
    ByteSink controlSink;
    ByteSink diffSink;
    ByteSink extraSink;
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

bool readHeader(ByteSource *patch, uint32_t *expectedChecksum)
{
    char magic[kDiffMagicLength];
    if (!patch->readBytes(magic, sizeof magic) ||
        std::memcmp(magic, kDiffMagic, sizeof magic) != 0) {
        logError("Corrupt patch header");
        return false;
    }
    if (!patch->readU32(expectedChecksum)) {
        logError("Could not read crc");
        return false;
    }
    return true;
}

bool readMethodAndSize(ByteSource *patch, uint64_t maxNewSize, uint8_t *method, uint32_t *newSize)
{
    if (!patch->readBytes(method, 1)) {
        logError("Could not read compression method");
        return false;
    }
    if (*method > kDiffMethodOneBlock) {
        logError("Invalid compression method");
        return false;
    }
    if (!patch->readU32(newSize)) {
        logError("Could not read new size");
        return false;
    }
    if (*newSize > maxNewSize) {
        logError("diff output exceeds its limit");
        return false;
    }
    return true;
}

// readLzma2Block logs its own failures; only the stored lengths are checked here.
bool locateBlocks(ByteSource *patch, uint8_t method, DiffBlocks *blocks)
{
    if (method == kDiffMethodThreeBlocks) {
        if (!readLzma2Block(patch, &blocks->controlSink) ||
            !readLzma2Block(patch, &blocks->diffSink) || !readLzma2Block(patch, &blocks->extraSink))
            return false;
        blocks->control.initFromSink(blocks->controlSink);
        blocks->diff.initFromSink(blocks->diffSink);
        blocks->extra.initFromSink(blocks->extraSink);
        return true;
    }
    ByteSource payload;
    ByteSource *stored = patch;
    if (method == kDiffMethodOneBlock) {
        if (!readLzma2Block(patch, &blocks->controlSink))
            return false;
        payload.initFromSink(blocks->controlSink);
        stored = &payload;
    }
    if (!locateStoredBlocks(stored, &blocks->control, &blocks->diff, &blocks->extra)) {
        logError("Corrupt patch block lengths");
        return false;
    }
    return true;
}

// Every new byte comes from the diff or the extra block, so a new size
// beyond both cannot be reached; reserving only what can be keeps a lying
// size from allocating gigabytes before the blocks run out.
bool reserveReachable(ByteSink *output, uint32_t newSize, const DiffBlocks &blocks)
{
    const uint64_t reachable = uint64_t(blocks.diff.remaining()) + blocks.extra.remaining();
    if (!output->reserve(output->length() +
                         static_cast<std::size_t>(std::min<uint64_t>(newSize, reachable)))) {
        logError("unable to allocate sink space");
        return false;
    }
    return true;
}

// Follows the control triples (x diff bytes added to old bytes, y extra
// bytes, old position moved by z) until newSize bytes are produced.
bool runControl(const OldBytes &old, uint32_t newSize, DiffBlocks *blocks, ByteSink *output)
{
    ByteSource &control = blocks->control;
    ByteSource &diff = blocks->diff;
    ByteSource &extra = blocks->extra;
    int32_t oldPosition = 0;
    std::size_t produced = 0;
    while (produced < newSize) {
        int32_t x = 0;
        int32_t y = 0;
        int32_t z = 0;
        if (!control.readS32(&x) || !control.readS32(&y) || !control.readS32(&z)) {
            logError("Corrupt patch reading control");
            return false;
        }
        // Counts that the diff or extra block cannot supply, or that would
        // carry the output past the new size, are as corrupt as a y that
        // overshoots.
        if (x < 0 || y < 0 || uint32_t(x) > diff.remaining() || uint32_t(x) > newSize - produced) {
            logError("Corrupt patch");
            return false;
        }
        const std::size_t runStart = output->length();
        if (!output->writeBytes(diff.next(), uint32_t(x))) {
            logError("unable to allocate sink space");
            return false;
        }
        // The old range must lie inside the old data. Its end is computed in
        // 32 bits as the format defines; its start must not be negative either
        // (a backward z is fine only when the next range starts at 0 or later).
        const int64_t end = int64_t(oldPosition) + x;
        if (oldPosition < 0 || end > INT32_MAX || uint64_t(end) > old.length) {
            logError("Corrupt patch old range");
            return false;
        }
        addOldBytes(old.pieces, old.count, static_cast<uint64_t>(oldPosition),
                    output->data() + runStart, static_cast<std::size_t>(x));
        produced += uint32_t(x);
        if (uint32_t(y) > newSize - produced || uint32_t(y) > extra.remaining()) {
            logError("Corrupt patch");
            return false;
        }
        if (!output->writeBytes(extra.next(), uint32_t(y))) {
            logError("unable to allocate sink space");
            return false;
        }
        produced += uint32_t(y);
        diff.skip(uint32_t(x));
        extra.skip(uint32_t(y));
        oldPosition = static_cast<int32_t>(static_cast<uint32_t>(oldPosition) +
                                           static_cast<uint32_t>(x) + static_cast<uint32_t>(z));
    }
    return true;
}

} // namespace

bool applyDiff(const ByteSource &old, ByteSource *patch, ByteSink *output, bool withHeader,
               uint64_t maxNewSize)
{
    const BytePiece piece{old.next(), old.remaining()};
    return applyDiff(&piece, 1, patch, output, withHeader, maxNewSize);
}

bool applyDiff(const BytePiece *oldPieces, std::size_t pieceCount, ByteSource *patch,
               ByteSink *output, bool withHeader, uint64_t maxNewSize)
{
    uint32_t expectedChecksum = 0;
    if (withHeader && !readHeader(patch, &expectedChecksum))
        return false;
    uint8_t method = 0;
    uint32_t newSize = 0;
    if (!readMethodAndSize(patch, maxNewSize, &method, &newSize))
        return false;
    DiffBlocks blocks;
    if (!locateBlocks(patch, method, &blocks))
        return false;

    // The new bytes are counted from where this call starts appending, so an
    // output that already holds something keeps it and still receives all of
    // the new bytes.
    const std::size_t base = output->length();
    if (!reserveReachable(output, newSize, blocks))
        return false;
    if (!runControl(OldBytes(oldPieces, pieceCount), newSize, &blocks, output))
        return false;

    if (withHeader && engineChecksum(output->data() + base, newSize) != expectedChecksum) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace qvpatch
