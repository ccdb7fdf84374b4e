#include "qvpatch/gen/diffwriter.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/base/enginelog_p.h"
#include "qvpatch/codec/diffformat_p.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace qvpatch {

namespace {

using Index = int64_t;

Index matchLength(const uint8_t *a, Index aLength, const uint8_t *b, Index bLength)
{
    const Index limit = std::min(aLength, bLength);
    Index i = 0;
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// The longest prefix of the wanted bytes that occurs in the old bytes, by
// binary search over the suffix array.
class MatchFinder
{
public:
    MatchFinder(const uint8_t *old, Index oldLength, const saidx_t *suffixes)
        : m_Old(old)
        , m_OldLength(oldLength)
        , m_Suffixes(suffixes)
    {
    }

    Index find(const uint8_t *wanted, Index wantedLength, Index *position) const
    {
        if (m_OldLength == 0) {
            *position = 0;
            return 0;
        }
        Index low = 0;
        Index high = m_OldLength - 1;
        while (high - low >= 2) {
            const Index middle = low + (high - low) / 2;
            const Index at = m_Suffixes[middle];
            const Index n = std::min(m_OldLength - at, wantedLength);
            if (std::memcmp(m_Old + at, wanted, static_cast<std::size_t>(n)) < 0)
                low = middle;
            else
                high = middle;
        }
        const Index lowAt = m_Suffixes[low];
        const Index highAt = m_Suffixes[high];
        const Index lowLength =
            matchLength(m_Old + lowAt, m_OldLength - lowAt, wanted, wantedLength);
        const Index highLength =
            matchLength(m_Old + highAt, m_OldLength - highAt, wanted, wantedLength);
        if (lowLength > highLength) {
            *position = lowAt;
            return lowLength;
        }
        *position = highAt;
        return highLength;
    }

private:
    const uint8_t *m_Old;
    Index m_OldLength;
    const saidx_t *m_Suffixes;
};

// reserve() allocates exactly what it is asked for, so growing a sink in
// many small steps needs a doubling of its own.
bool reserveRoom(ByteSink *sink, std::size_t room)
{
    const std::size_t needed = sink->length() + room;
    if (needed <= sink->capacity())
        return !sink->failed();
    return sink->reserve(std::max(needed, sink->capacity() * 2));
}

struct Blocks
{
    ByteSink control;
    ByteSink diff;
    ByteSink extra;
};

// The two byte strings a diff is made between.
struct DiffInput
{
    const uint8_t *old;
    Index oldLength;
    const uint8_t *fresh;
    Index freshLength;
};

// Where the scan stands: the current match (fresh bytes at scan, old bytes at
// position, length bytes), and where the previous one began after its
// backward extension, with its offset between old and new.
struct ScanState
{
    Index scan = 0;
    Index length = 0;
    Index position = 0;
    Index lastScan = 0;
    Index lastPosition = 0;
    Index lastOffset = 0;
};

// Moves the scan to the next exact match that beats the current alignment
// (the previous match's offset) by more than a few bytes, or to the end.
// Returns false when the match found only continues the alignment and
// nothing is to be emitted for it.
// A match at least this long that neither continues the alignment nor beats
// it is mostly skipped, all but its last kSkipKeep bytes: see findNextMatch.
constexpr Index kSkipFrom = 4096;
constexpr Index kSkipKeep = 256;

bool findNextMatch(const DiffInput &in, const MatchFinder &finder, ScanState *state)
{
    Index &scan = state->scan;
    Index &length = state->length;
    Index oldScore = 0;
    Index scored = scan += length;
    const auto alignedMatch = [&in, state](Index at) {
        return at + state->lastOffset < in.oldLength &&
               in.old[at + state->lastOffset] == in.fresh[at];
    };
    for (; scan < in.freshLength; ++scan) {
        length = finder.find(in.fresh + scan, in.freshLength - scan, &state->position);
        for (; scored < scan + length; ++scored) {
            if (alignedMatch(scored))
                ++oldScore;
        }
        if ((length == oldScore && length != 0) || length > oldScore + 8)
            break;
        // A long match that the alignment follows to within a few bytes
        // (long runs of one byte value, where both sides agree but for a
        // few bytes): every position inside it finds the same match, a
        // byte shorter, with the same outcome, and each search compares
        // the whole run. Byte by byte that is quadratic in the run's length
        // (minutes for a few MiB of zeros); jumping to near its end keeps
        // the scan linear. The last kSkipKeep bytes are still scanned one
        // by one, where the outcome can change.
        if (length >= kSkipFrom) {
            const Index target = scan + length - kSkipKeep;
            for (; scan < target; ++scan) {
                if (alignedMatch(scan))
                    --oldScore;
            }
            --scan; // the loop's increment
            continue;
        }
        if (alignedMatch(scan))
            --oldScore;
    }
    return !(length == oldScore && scan != in.freshLength);
}

// How far the previous match extends forwards while at least half of the
// bytes still agree.
Index extendForwards(const DiffInput &in, const ScanState &state)
{
    Index forward = 0;
    Index score = 0;
    Index best = 0;
    for (Index i = 0; state.lastScan + i < state.scan && state.lastPosition + i < in.oldLength;) {
        if (in.old[state.lastPosition + i] == in.fresh[state.lastScan + i])
            ++score;
        ++i;
        if (score * 2 - i > best * 2 - forward) {
            best = score;
            forward = i;
        }
    }
    return forward;
}

// How far the new match extends backwards, by the same measure.
Index extendBackwards(const DiffInput &in, const ScanState &state)
{
    Index backward = 0;
    if (state.scan >= in.freshLength)
        return backward;
    Index score = 0;
    Index best = 0;
    for (Index i = 1; state.scan >= state.lastScan + i && state.position >= i; ++i) {
        if (in.old[state.position - i] == in.fresh[state.scan - i])
            ++score;
        if (score * 2 - i > best * 2 - backward) {
            best = score;
            backward = i;
        }
    }
    return backward;
}

// Where the two extensions overlap, splits them at the best point.
void splitOverlap(const DiffInput &in, const ScanState &state, Index *forward, Index *backward)
{
    if (state.lastScan + *forward <= state.scan - *backward)
        return;
    const Index overlap = (state.lastScan + *forward) - (state.scan - *backward);
    Index score = 0;
    Index best = 0;
    Index split = 0;
    for (Index i = 0; i < overlap; ++i) {
        if (in.fresh[state.lastScan + *forward - overlap + i] ==
            in.old[state.lastPosition + *forward - overlap + i])
            ++score;
        if (in.fresh[state.scan - *backward + i] == in.old[state.position - *backward + i])
            --score;
        if (score > best) {
            best = score;
            split = i + 1;
        }
    }
    *forward += split - overlap;
    *backward -= split;
}

// Appends one control triple with its diff and extra bytes: the previous
// match extended by forward bytes, then the fresh bytes up to the new match
// less its backward extension.
bool emitTriple(const DiffInput &in, const ScanState &state, Index forward, Index backward,
                Blocks *blocks)
{
    const Index extraLength = (state.scan - backward) - (state.lastScan + forward);
    const Index seek = (state.position - backward) - (state.lastPosition + forward);
    ByteSink &diff = blocks->diff;
    if (!reserveRoom(&diff, static_cast<std::size_t>(forward)))
        return false;
    uint8_t *differences = diff.data() + diff.length();
    for (Index i = 0; i < forward; ++i)
        differences[i] =
            static_cast<uint8_t>(in.fresh[state.lastScan + i] - in.old[state.lastPosition + i]);
    diff.commitReserved(static_cast<std::size_t>(forward));
    return blocks->extra.writeBytes(in.fresh + state.lastScan + forward,
                                    static_cast<std::size_t>(extraLength)) &&
           blocks->control.writeS32(static_cast<int32_t>(forward)) &&
           blocks->control.writeS32(static_cast<int32_t>(extraLength)) &&
           blocks->control.writeS32(static_cast<int32_t>(seek));
}

// The matching of bsdiff (Colin Percival, "Naive differences of executable
// code"): scan the new bytes for exact matches in the old ones that beat the
// current alignment by more than a few bytes, then extend the previous match
// forwards and the new one backwards as far as at least half of the bytes
// still agree, and emit the stretch between them as extra bytes.
bool buildBlocks(const DiffInput &in, const saidx_t *suffixes, Blocks *blocks,
                 const ProgressFunction &progress)
{
    const MatchFinder finder(in.old, in.oldLength, suffixes);
    ScanState state;
    Index nextReport = 0;
    while (state.scan < in.freshLength) {
        if (!findNextMatch(in, finder, &state))
            continue;
        Index forward = extendForwards(in, state);
        Index backward = extendBackwards(in, state);
        splitOverlap(in, state, &forward, &backward);
        if (!emitTriple(in, state, forward, backward, blocks))
            return false;

        state.lastScan = state.scan - backward;
        state.lastPosition = state.position - backward;
        state.lastOffset = state.position - state.scan;

        if (progress && state.scan >= nextReport) {
            progress(static_cast<uint64_t>(state.scan), static_cast<uint64_t>(in.freshLength));
            nextReport = state.scan + (1 << 20);
        }
    }
    return true;
}

bool writeStoredPayload(Blocks *blocks, ByteSink *output)
{
    return output->writeSize(blocks->control.length()) &&
           output->writeSize(blocks->diff.length()) && output->writeSize(blocks->extra.length()) &&
           output->appendSink(blocks->control) && output->appendSink(blocks->diff) &&
           output->appendSink(blocks->extra);
}

// The diff block is mostly long runs of zero bytes between the changed
// addresses; looking for the longest matches shrinks it by about a sixth.
constexpr uint32_t kLongRunNiceLength = 273;

bool writeCompressedBlock(ByteSink *block, ByteSink *output, uint32_t niceLength = 0)
{
    Lzma2EncoderSettings settings;
    settings.niceLength = niceLength;
    const bool ok = writeLzma2Block(block->data(), block->length(), output, settings);
    block->release();
    return ok;
}

} // namespace

bool writeDiff(const uint8_t *oldBytes, std::size_t oldLength, const uint8_t *newBytes,
               std::size_t newLength, ByteSink *output, const DiffOptions &options)
{
    constexpr std::size_t kLargestInput = 0x7FFFFFFF;
    if (oldLength > kLargestInput || newLength > kLargestInput) {
        logError("diff input too large");
        return false;
    }
    if (options.method > kDiffMethodOneBlock) {
        logError("Invalid compression method");
        return false;
    }

    Blocks blocks;
    {
        std::unique_ptr<saidx_t[]> suffixes(new (std::nothrow) saidx_t[oldLength ? oldLength : 1]);
        if (!suffixes) {
            logError("unable to allocate suffix array");
            return false;
        }
        if (oldLength > 0 &&
            divsufsort(oldBytes, suffixes.get(), static_cast<saidx_t>(oldLength)) != 0) {
            logError("could not sort the old data");
            return false;
        }
        const DiffInput in{oldBytes, static_cast<Index>(oldLength), newBytes,
                           static_cast<Index>(newLength)};
        if (!buildBlocks(in, suffixes.get(), &blocks, options.progress)) {
            logError("unable to allocate sink space");
            return false;
        }
    }

    if (options.withHeader) {
        if (!output->writeBytes(kDiffMagic, kDiffMagicLength) ||
            !output->writeU32(engineChecksum(newBytes, newLength)))
            return false;
    }
    if (!output->writeBytes(&options.method, 1) || !output->writeSize(newLength))
        return false;
    switch (options.method) {
    case kDiffMethodStored:
        return writeStoredPayload(&blocks, output);
    case kDiffMethodThreeBlocks:
        return writeCompressedBlock(&blocks.control, output) &&
               writeCompressedBlock(&blocks.diff, output, kLongRunNiceLength) &&
               writeCompressedBlock(&blocks.extra, output);
    default: {
        ByteSink payload;
        return writeStoredPayload(&blocks, &payload) &&
               writeCompressedBlock(&payload, output, kLongRunNiceLength);
    }
    }
}

} // namespace qvpatch
