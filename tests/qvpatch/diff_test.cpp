/*
 * Tests that apply binary diffs to old bytes and that generate diffs from old and new bytes.
 * StoredDiff lays out a method-0 diff field by field (method byte, new size, three block lengths,
 * then control triples, diff bytes and extra bytes), and withHeader puts the magic text and a
 * checksum in front. Each table case in applyCases can therefore break one rule and name the exact
 * messages it must log. Later tests write diffs with writeDiff for methods 0 to 2, with and
 * without the header, from pairs that makeVersions derives from a seeded generator. They check
 * that applyDiff rebuilds the new bytes, appends to its sink, reads no further than the diff and
 * does not advance the old source.
 */
#include "enginetestbytes.h"
#include "logcapture.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/codec/diff.h"
#include "qvpatch/codec/lzmaioout.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/gen/lzma2writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;
using enginetest::checksumOf;
using enginetest::sinkBytes;

namespace {

using enginetest::Bytes;
using Triple = std::array<int32_t, 3>;

Bytes bytesOf(const std::string &text)
{
    // Copies the characters without a terminator, so bytesOf("ab") is exactly two bytes.
    return Bytes(text.begin(), text.end());
}

// Each triple is written as three signed 32-bit values in order, so backward seeks and the
// deliberately negative lengths of the failure cases keep their sign.
Bytes controlBlock(const std::vector<Triple> &triples)
{
    ByteSink sink;
    for (const Triple &t : triples) {
        sink.writeS32(t[0]);
        sink.writeS32(t[1]);
        sink.writeS32(t[2]);
    }
    return sinkBytes(sink);
}

// A method-0 diff written by hand, so that every field can be wrong on purpose.
struct StoredDiff
{
    // Number of bytes the patch claims to produce; the surplus-triples case shows that applying
    // stops once this many are written.
    uint32_t newSize = 0;
    // Control triples of (bytes copied from old with diff bytes added, bytes taken from extra,
    // signed move of the old position), as the traced cases below show.
    std::vector<Triple> triples;
    // Added byte by byte, modulo 256, to the old bytes that triples copy; one entry is consumed
    // per copied byte.
    Bytes diff;
    Bytes extra;
    // Left at 0 by aggregate initialisation in every case; only the method-3 case overrides it.
    uint8_t method = 0;

    // The three lengths come first, then the blocks in the same order; method 2 compresses exactly
    // this payload as one block, which is why it is separate from bytes().
    Bytes payload() const
    {
        const Bytes control = controlBlock(triples);
        ByteSink sink;
        sink.writeU32(uint32_t(control.size()));
        sink.writeU32(uint32_t(diff.size()));
        sink.writeU32(uint32_t(extra.size()));
        sink.writeBytes(control.data(), control.size());
        sink.writeBytes(diff.data(), diff.size());
        sink.writeBytes(extra.data(), extra.size());
        return sinkBytes(sink);
    }

    // Method byte and new size precede the payload; nothing here checks one field against another,
    // so any of them can contradict the rest.
    Bytes bytes() const
    {
        ByteSink sink;
        sink.writeBytes(&method, 1);
        sink.writeU32(newSize);
        const Bytes p = payload();
        sink.writeBytes(p.data(), p.size());
        return sinkBytes(sink);
    }
};

// Eight magic bytes, then the checksum, then the body unchanged; the cases pass the checksum of
// the old data.
Bytes withHeader(const Bytes &body, uint32_t checksum)
{
    Bytes out = bytesOf("QVDIFF10");
    ByteSink sink;
    sink.writeU32(checksum);
    out.insert(out.end(), sink.data(), sink.data() + sink.length());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One table row: applyDiff runs on old and patch, and header says whether the magic and checksum
// are expected in front.
struct ApplyCase
{
    const char *name;
    Bytes old;
    Bytes patch;
    bool header;
    bool succeeds;
    Bytes result;                      // when it succeeds
    std::vector<std::string> messages; // logged, in order
};

std::vector<ApplyCase> applyCases()
{
    const Bytes hello = bytesOf("hello");
    const Bytes abcdef = bytesOf("abcdef");
    std::vector<ApplyCase> cases;

    // An all-zero StoredDiff has new size 0, which needs no triple, so an empty control block
    // still succeeds with empty output.
    cases.push_back({"empty new bytes", hello, StoredDiff{}.bytes(), false, true, {}, {}});
    // Copies all five old bytes with zero diff bytes and takes no extra, reproducing the old data;
    // several later cases derive from it.
    StoredDiff identity{5, {{5, 0, 0}}, Bytes(5, 0), {}};
    cases.push_back({"identity", hello, identity.bytes(), false, true, hello, {}});
    // Adding diff bytes wraps modulo 256.
    StoredDiff added{2, {{2, 0, 0}}, {1, 0xFF}, {}};
    // 'a'+1 is 'b' and 'b'+0xFF wraps to 'a', giving "ba".
    cases.push_back(
        {"diff bytes add", bytesOf("ab"), added.bytes(), false, true, bytesOf("ba"), {}});
    // Skip forward, copy "cd", jump back to 0 and copy "ab", then extra "!".
    StoredDiff backwards{5, {{0, 0, 2}, {2, 0, -4}, {2, 1, 0}}, Bytes(4, 0), bytesOf("!")};
    cases.push_back({"negative z", abcdef, backwards.bytes(), false, true, bytesOf("cdab!"), {}});
    // The first triple already makes both new bytes, so the second triple, whose values would all
    // fail, is never examined.
    StoredDiff surplus{2, {{0, 2, 0}, {99, 99, 99}}, {}, bytesOf("xy")};
    cases.push_back(
        {"surplus triples ignored", abcdef, surplus.bytes(), false, true, bytesOf("xy"), {}});
    // Copying one byte and then taking two extra bytes would make three, one past the new size of
    // 2.
    StoredDiff tooLong{2, {{1, 2, 0}}, {0}, bytesOf("xy")};
    cases.push_back(
        {"y one byte too large", abcdef, tooLong.bytes(), false, false, {}, {"Corrupt patch"}});
    // Same payload as identity with only the method byte changed, so the method check alone fails
    // it.
    StoredDiff method3 = identity;
    method3.method = 3;
    cases.push_back(
        {"method 3", hello, method3.bytes(), false, false, {}, {"Invalid compression method"}});
    // The only triple makes five bytes, and the sixth needs a triple that the control block does
    // not hold.
    StoredDiff shortControl{6, {{5, 0, 0}}, Bytes(5, 0), {}};
    cases.push_back({"control ends early",
                     hello,
                     shortControl.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch reading control"}});
    cases.push_back(
        {"no method byte", hello, {}, false, false, {}, {"Could not read compression method"}});
    // A method byte with nothing after it fails when the new size is read.
    cases.push_back({"no new size", hello, {0x00}, false, false, {}, {"Could not read new size"}});
    // These three bytes let the method and the new size be read but run out inside the block
    // lengths.
    cases.push_back({"no lengths",
                     hello,
                     {0x00, 0x05, 0x03},
                     false,
                     false,
                     {},
                     {"Corrupt patch block lengths"}});

    // Bounds the format leaves open: every one fails the call.
    StoredDiff backBelowZero{1, {{0, 0, -1}, {0, 1, 0}}, {}, bytesOf("x")};
    // Moving the old position to -1 fails the next triple although that triple copies no old
    // bytes, so the position is checked even for an empty copy.
    cases.push_back({"x = 0 at a negative old position",
                     hello,
                     backBelowZero.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch old range"}});
    // Old position -2 and then a four-byte copy span [-2, 2), partly inside old and partly before
    // it.
    StoredDiff straddlesZero{2, {{0, 0, -2}, {4, 0, 0}}, Bytes(4, 0), {}};
    // Raised to 4 so the four-byte copy fits the new size and the old range is the only fault.
    straddlesZero.newSize = 4;
    cases.push_back({"old range starting below 0",
                     abcdef,
                     straddlesZero.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch old range"}});
    // Six bytes copied from five bytes of old data.
    StoredDiff pastOld{6, {{6, 0, 0}}, Bytes(6, 0), {}};
    cases.push_back({"old range past the old data",
                     hello,
                     pastOld.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch old range"}});
    // The seek puts the old position at INT32_MAX, so copying one byte needs an end one past the
    // largest int32 value.
    StoredDiff wraps{1, {{0, 0, INT32_MAX}, {1, 0, 0}}, Bytes(1, 0), {}};
    cases.push_back({"old range end wrapping past 2^31",
                     hello,
                     wraps.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch old range"}});
    // Negative lengths fail with the generic message, not the old-range one.
    StoredDiff negativeX{1, {{-1, 1, 0}}, {}, bytesOf("x")};
    cases.push_back({"negative x", hello, negativeX.bytes(), false, false, {}, {"Corrupt patch"}});
    StoredDiff negativeY{1, {{0, -1, 0}}, {}, bytesOf("x")};
    cases.push_back({"negative y", hello, negativeY.bytes(), false, false, {}, {"Corrupt patch"}});
    // The diff block holds four bytes for a five-byte copy.
    StoredDiff xBeyondDiff{5, {{5, 0, 0}}, Bytes(4, 0), bytesOf("x")};
    cases.push_back({"x beyond the diff block",
                     hello,
                     xBeyondDiff.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch"}});
    // A five-byte copy into a new size of 3.
    StoredDiff xBeyondNew{3, {{5, 0, 0}}, Bytes(5, 0), {}};
    cases.push_back(
        {"x beyond the new size", hello, xBeyondNew.bytes(), false, false, {}, {"Corrupt patch"}});
    // Three extra bytes wanted, two stored.
    StoredDiff yBeyondExtra{3, {{0, 3, 0}}, {}, bytesOf("xy")};
    cases.push_back({"y beyond the extra block",
                     hello,
                     yBeyondExtra.bytes(),
                     false,
                     false,
                     {},
                     {"Corrupt patch"}});
    // Dropping the last stored byte (a diff byte, since extra is empty) leaves the recorded diff
    // length larger than what remains.
    Bytes lyingLengths = identity.bytes();
    lyingLengths.pop_back();
    cases.push_back({"lengths beyond the bytes present",
                     hello,
                     lyingLengths,
                     false,
                     false,
                     {},
                     {"Corrupt patch block lengths"}});

    // Header form.
    cases.push_back({"header, right checksum",
                     hello,
                     withHeader(identity.bytes(), checksumOf(hello)),
                     true,
                     true,
                     hello,
                     {}});
    // Flipping one checksum bit is enough to fail with the checksum message alone.
    cases.push_back({"header, wrong checksum",
                     hello,
                     withHeader(identity.bytes(), checksumOf(hello) ^ 1),
                     true,
                     false,
                     {},
                     {"crc mismatch"}});
    // Index 7 is the final '0' of the magic, so the magic keeps its length but has the wrong text.
    Bytes badMagic = withHeader(identity.bytes(), checksumOf(hello));
    badMagic[7] = '1';
    cases.push_back(
        {"header, wrong magic", hello, badMagic, true, false, {}, {"Corrupt patch header"}});
    // Five bytes cannot hold the eight-byte magic.
    cases.push_back({"header, short magic",
                     hello,
                     bytesOf("QVDIF"),
                     true,
                     false,
                     {},
                     {"Corrupt patch header"}});
    // A complete magic with no checksum after it.
    cases.push_back({"header, no checksum",
                     hello,
                     bytesOf("QVDIFF10"),
                     true,
                     false,
                     {},
                     {"Could not read crc"}});
    // A headerless diff where a header is expected: its leading method and size bytes fail the
    // magic check.
    cases.push_back({"header expected, none given",
                     hello,
                     identity.bytes(),
                     true,
                     false,
                     {},
                     {"Corrupt patch header"}});
    return cases;
}

TEST(ApplyDiffTest, HandWrittenDiffs)
{
    // Each case gets its own LogCapture, so one case's messages cannot leak into the next.
    for (const ApplyCase &c : applyCases()) {
        LogCapture log;
        const ByteSource old(c.old.data(), c.old.size());
        ByteSource patch(c.patch.data(), c.patch.size());
        ByteSink out;
        EXPECT_EQ(applyDiff(old, &patch, &out, c.header), c.succeeds) << c.name;
        // The old source is only read: applyDiff must not advance it, whether or not the call
        // succeeds.
        EXPECT_EQ(old.remaining(), c.old.size()) << c.name << ": the old source does not move";
        if (c.succeeds) {
            EXPECT_EQ(sinkBytes(out), c.result) << c.name;
        }
        // Messages are compared in full and in order; an empty list means the case must log
        // nothing.
        EXPECT_EQ(log.messages, c.messages) << c.name;
    }
}

TEST(ApplyDiffTest, CompressedMethodsReadTheirBlocks)
{
    const Bytes old = bytesOf("abcdef");
    // Same triples as the negative-z case, but diff bytes {1,1,0,0} turn the copied "cd" into
    // "de".
    StoredDiff stored{5, {{0, 0, 2}, {2, 0, -4}, {2, 1, 0}}, {1, 1, 0, 0}, bytesOf("!")};
    const Bytes expected = bytesOf("deab!");

    // Method 1 stores control, diff and extra as three separate LZMA2 blocks, with no length
    // fields written between them.
    ByteSink method1;
    const uint8_t one = 1;
    method1.writeBytes(&one, 1);
    method1.writeU32(stored.newSize);
    const Bytes control = controlBlock(stored.triples);
    writeLzma2Block(control.data(), control.size(), &method1);
    writeLzma2Block(stored.diff.data(), stored.diff.size(), &method1);
    writeLzma2Block(stored.extra.data(), stored.extra.size(), &method1);

    // Method 2 compresses the method-0 payload, lengths included, as a single block.
    ByteSink method2;
    const uint8_t two = 2;
    method2.writeBytes(&two, 1);
    method2.writeU32(stored.newSize);
    const Bytes payload = stored.payload();
    writeLzma2Block(payload.data(), payload.size(), &method2);

    for (ByteSink *diff : {&method1, &method2}) {
        Bytes bytes = sinkBytes(*diff);
        bytes.push_back(0x77); // bytes after the diff stay unread
        const ByteSource oldSource(old.data(), old.size());
        ByteSource patch(bytes.data(), bytes.size());
        ByteSink out;
        ASSERT_TRUE(applyDiff(oldSource, &patch, &out, false));
        EXPECT_EQ(sinkBytes(out), expected);
        // Exactly the trailing byte is left, so applyDiff reads each compressed block to its end
        // and no further.
        EXPECT_EQ(patch.remaining(), 1u);
    }

    // Damage the second block of method 1: the block's own message, nothing more.
    Bytes damaged = sinkBytes(method1);
    // Reads past the method byte, the new size and the first block to find where the second block
    // starts.
    ByteSource skipper(damaged.data(), damaged.size());
    uint8_t byte;
    uint32_t size;
    skipper.readBytes(&byte, 1);
    skipper.readU32(&size);
    ByteSink ignored;
    ASSERT_TRUE(readLzma2Block(&skipper, &ignored));
    // The number of bytes consumed so far, which is the offset of the second block.
    const std::size_t secondBlock = damaged.size() - skipper.remaining();
    // Corrupts a byte near the start of the second block and cuts the patch just after it, so
    // decoding that block fails.
    damaged[secondBlock + 3] ^= 0xFF;
    damaged.resize(secondBlock + 4);
    LogCapture log;
    const ByteSource oldSource(old.data(), old.size());
    ByteSource patch(damaged.data(), damaged.size());
    ByteSink out;
    EXPECT_FALSE(applyDiff(oldSource, &patch, &out, false));
    // Only the block reader's message is logged; applyDiff adds none of its own.
    ASSERT_EQ(log.messages.size(), 1u);
    // rfind at position 0 checks that the message starts with this prefix.
    EXPECT_EQ(log.messages[0].rfind("Error uncompressing data ", 0), 0u) << log.messages[0];
}

TEST(ApplyDiffTest, AppendsAfterWhatTheOutputAlreadyHolds)
{
    const Bytes hello = bytesOf("hello");
    const Bytes patchBytes =
        withHeader(StoredDiff{5, {{5, 0, 0}}, Bytes(5, 0), {}}.bytes(), checksumOf(hello));
    const ByteSource old(hello.data(), hello.size());
    ByteSource patch(patchBytes.data(), patchBytes.size());
    ByteSink out;
    // These bytes must stay in front of the result, because applyDiff appends to the sink.
    out.writeBytes("12", 2);
    ASSERT_TRUE(applyDiff(old, &patch, &out, true));
    EXPECT_EQ(sinkBytes(out), bytesOf("12hello"));
}

// Old and new versions that differ the way program versions do: shifted
// blocks, small in-place changes (addresses), inserted and removed runs.
struct Versions
{
    Bytes old;
    Bytes fresh;
};

// The same size and seed always give the same pair, since mt19937 is fully determined by its seed.
Versions makeVersions(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Versions v;
    v.old.resize(size);
    for (uint8_t &b : v.old)
        b = static_cast<uint8_t>(random() % 64); // some structure for the compressor
    std::size_t i = 0;
    while (i < v.old.size()) {
        // Each run copies 200 to 4199 old bytes, or fewer at the end of old.
        const std::size_t run = std::min<std::size_t>(v.old.size() - i, 200 + random() % 4000);
        v.fresh.insert(v.fresh.end(), v.old.begin() + long(i), v.old.begin() + long(i + run));
        // Up to three bytes among the last min(run, 100) of fresh are increased by one, wrapping
        // at 255, like changed addresses inside a moved block.
        for (int k = 0; k < 3 && !v.fresh.empty(); ++k)
            v.fresh[v.fresh.size() - 1 - random() % std::min<std::size_t>(run, 100)] += 1;
        // One run in three is followed by 50 random bytes that are unlikely to match anything in
        // old.
        if (random() % 3 == 0)
            for (int k = 0; k < 50; ++k)
                v.fresh.push_back(static_cast<uint8_t>(random()));
        // One run in four also skips up to 299 old bytes, which the new version then lacks.
        i += run + (random() % 4 == 0 ? random() % 300 : 0);
    }
    return v;
}

TEST(DiffWriterTest, RoundTripsForEveryMethodAndForm)
{
    const Versions big = makeVersions(400000, 1);
    const Bytes some = bytesOf("some bytes");
    // Covers both sides empty, one side empty, equal inputs and the big pair reversed, so the new
    // data can also be shorter than the old.
    const std::vector<Versions> pairs = {
        big, {{}, {}}, {{}, some}, {some, {}}, {some, some}, {big.fresh, big.old},
    };
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const Versions &v = pairs[p];
        for (uint8_t method : {0, 1, 2}) {
            for (bool header : {false, true}) {
                DiffOptions options;
                options.method = method;
                options.withHeader = header;
                ByteSink diff;
                ASSERT_TRUE(writeDiff(v.old.data(), v.old.size(), v.fresh.data(), v.fresh.size(),
                                      &diff, options));
                const ByteSource old(v.old.data(), v.old.size());
                ByteSource patch(diff.data(), diff.length());
                ByteSink out;
                ASSERT_TRUE(applyDiff(old, &patch, &out, header))
                    << "pair " << p << " method " << int(method) << " header " << header;
                EXPECT_EQ(sinkBytes(out), v.fresh) << "pair " << p << " method " << int(method);
                // The whole diff is read, with nothing left over.
                EXPECT_TRUE(patch.consumed());
            }
        }
    }
}

// Old data in pieces (patch application's stream sets and old file followed
// by rebuilt elements) gives what the concatenation gives, wherever the
// pieces are cut, empty pieces included; ranges past the end still fail.
TEST(ApplyDiffTest, OldInPiecesActsAsItsConcatenation)
{
    const Versions v = makeVersions(20000, 3);
    ByteSink diff;
    DiffOptions options;
    options.method = 0;
    ASSERT_TRUE(
        writeDiff(v.old.data(), v.old.size(), v.fresh.data(), v.fresh.size(), &diff, options));
    // Cuts are piece boundaries in old: {0} and {old.size()} make an empty first or last piece,
    // and the repeated 7 makes an empty piece in the middle.
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {0}, {1}, {4096}, {v.old.size()}, {7, 7, 9000, 19999}, {1, 2, 3, 4, 5, 15000}};
    for (const std::vector<std::size_t> &cut : cuts) {
        std::vector<BytePiece> pieces;
        std::size_t from = 0;
        for (std::size_t at : cut) {
            // Each piece runs from the previous cut to this one, so the cuts must be ascending.
            pieces.push_back({v.old.data() + from, at - from});
            from = at;
        }
        // The tail after the last cut; with no cuts it is all of old as one piece.
        pieces.push_back({v.old.data() + from, v.old.size() - from});
        ByteSource patch(diff.data(), diff.length());
        ByteSink out;
        ASSERT_TRUE(applyDiff(pieces.data(), pieces.size(), &patch, &out, false));
        EXPECT_EQ(sinkBytes(out), v.fresh) << pieces.size() << " pieces";
    }
    // One byte short: the last old range no longer fits.
    const BytePiece shortPieces[2] = {{v.old.data(), 100},
                                      {v.old.data() + 100, v.old.size() - 101}};
    ByteSource patch(diff.data(), diff.length());
    ByteSink out;
    LogCapture log;
    // The two pieces total old.size() - 1 bytes.
    EXPECT_FALSE(applyDiff(shortPieces, 2, &patch, &out, false));
}

TEST(DiffWriterTest, FindsMatchesSoSimilarVersionsDiffSmall)
{
    const Versions v = makeVersions(1000000, 2);
    ByteSink diff;
    ByteSink package;
    // Uses writeDiff's default options.
    ASSERT_TRUE(writeDiff(v.old.data(), v.old.size(), v.fresh.data(), v.fresh.size(), &diff));
    ASSERT_TRUE(writeLzma2Block(v.fresh.data(), v.fresh.size(), &package));
    // The new bytes on their own barely compress; against the old ones they
    // cost little more than the inserted noise (about 1 byte in 90).
    EXPECT_LT(diff.length(), package.length() / 10)
        << "diff " << diff.length() << ", compressed " << package.length();
}

// Long runs of one byte value whose alignment the new version shifts, with
// a few marks in the runs changed: every run holds a long match that the
// shifted alignment follows but for a byte or two, the case the scan skips
// through instead of searching the whole run again at every byte. What it
// makes must still apply to the new bytes and stay small. (How long it takes
// is measured by bench/runs, not here.)
TEST(DiffWriterTest, LongRunsWithAShiftedAlignmentDiffSmallAndApply)
{
    struct Case
    {
        std::size_t runLength; // between two marks
        std::size_t shift;     // bytes inserted near the start
        uint8_t value;         // of the runs
    };
    const Case cases[] = {{4000, 100, 0}, {16384, 100, 0}, {65536, 7, 0xFF}, {300000, 1, 0}};
    for (const Case &c : cases) {
        const std::size_t length = 2 * 1024 * 1024;
        Bytes old(length, c.value);
        uint32_t seed = 11;
        // A fixed linear congruential generator keeps every case reproducible.
        const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        // One mark per run window at a random offset; OR-ing in 1 makes the XOR mask nonzero, so a
        // mark never equals the run value.
        for (std::size_t at = 0; at + c.runLength < length; at += c.runLength)
            old[at + next() % c.runLength] = uint8_t(((next() >> 24) | 1) ^ c.value);
        Bytes fresh = old;
        Bytes inserted(c.shift);
        for (uint8_t &b : inserted)
            b = uint8_t(next() >> 24);
        // Inserting shift bytes at offset 50 moves every later run and mark.
        fresh.insert(fresh.begin() + 50, inserted.begin(), inserted.end());
        // Every other window from the third on gets one byte changed, at positions counted in the
        // shifted data.
        for (std::size_t at = 2 * c.runLength; at + c.runLength < fresh.size();
             at += 2 * c.runLength)
            fresh[at + next() % c.runLength] ^= 0x5A;
        ByteSink diff;
        ASSERT_TRUE(writeDiff(old.data(), old.size(), fresh.data(), fresh.size(), &diff))
            << c.runLength;
        const ByteSource oldSource(old.data(), old.size());
        ByteSource patch(diff.data(), diff.length());
        ByteSink out;
        ASSERT_TRUE(applyDiff(oldSource, &patch, &out, false)) << c.runLength;
        EXPECT_EQ(sinkBytes(out), fresh) << c.runLength;
        // Under one percent of the new size, about 21 KB for 2 MiB.
        EXPECT_LT(diff.length(), fresh.size() / 100) << c.runLength;
    }
}

TEST(DiffWriterTest, RejectsAnUnknownMethod)
{
    LogCapture log;
    DiffOptions options;
    options.method = 3;
    ByteSink diff;
    // Both inputs are null and empty; the method alone is refused, with that single message.
    EXPECT_FALSE(writeDiff(nullptr, 0, nullptr, 0, &diff, options));
    EXPECT_EQ(log.messages, std::vector<std::string>{"Invalid compression method"});
}

} // namespace

namespace {

// Damaged diffs of every method must fail or succeed cleanly, never read or
// write outside a buffer (the sanitizer build turns any such access into a
// failure here).
TEST(ApplyDiffTest, MutatedDiffsNeverLeaveTheirBuffers)
{
    const Versions v = makeVersions(20000, 5);
    std::mt19937 random(11);
    for (uint8_t method : {0, 1, 2}) {
        DiffOptions options;
        options.method = method;
        // Only method 1 is written with the header, so the header path is exercised on damaged
        // input too.
        options.withHeader = method == 1;
        ByteSink written;
        ASSERT_TRUE(writeDiff(v.old.data(), v.old.size(), v.fresh.data(), v.fresh.size(), &written,
                              options));
        const Bytes original = sinkBytes(written);
        for (int round = 0; round < 400; ++round) {
            Bytes damaged = original;
            // One to four bytes are overwritten with random values, and one round in four also
            // truncates, possibly to nothing.
            const int edits = 1 + int(random() % 4);
            for (int e = 0; e < edits; ++e)
                damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
            if (random() % 4 == 0)
                damaged.resize(random() % damaged.size());
            // A copy on the heap of exactly its size, so any overrun is caught.
            std::vector<uint8_t> exact(damaged);
            exact.shrink_to_fit();
            LogCapture log;
            const ByteSource old(v.old.data(), v.old.size());
            ByteSource patch(exact.data(), exact.size());
            ByteSink out;
            // Without a header any outcome is allowed; with one, a success must still give exactly
            // the new bytes.
            if (applyDiff(old, &patch, &out, options.withHeader) && options.withHeader) {
                EXPECT_EQ(sinkBytes(out), v.fresh) << "a header diff is checked";
            }
        }
    }
}

} // namespace
