/*
 * Tests the LZMA2 block codec against the xz command-line tool. A block is a property byte, a
 * declared unpacked size written with writeU32, then raw LZMA2 data. writeLzma2Block writes a
 * block. readLzma2Block decodes a whole block from a ByteSource into a ByteSink. streamLzma2Block
 * decodes into pieces handed to a taker, optionally pulling more input from a function. The tests
 * check byte-exact agreement with xz in both directions, the messages logged for damaged blocks,
 * size limits, and that streamed and whole-block decoding agree.
 */
#include "enginetestbytes.h"
#include "logcapture.h"
#include "testprocess.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesource.h"
#include "qvpatch/codec/lzmaioout.h"
#include "qvpatch/gen/lzma2writer.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

using enginetest::Bytes;

// Runs xz on the bytes; empty result and a failed expectation when xz fails.
Bytes runXz(const QStringList &arguments, const Bytes &input)
{
    TestProcess::Options options;
    options.input = QByteArray(reinterpret_cast<const char *>(input.data()), int(input.size()));
    // stdout and stderr are kept apart, so xz's diagnostics never end up in the returned bytes.
    options.channels = TestProcess::Channels::Separate;
    const TestProcess::Result xz = TestProcess::run(QStringLiteral("xz"), arguments, options);
    if (!xz.succeeded()) {
        ADD_FAILURE() << "xz failed: " << xz.errors.constData() << xz.output.constData();
        return {};
    }
    // Output is taken only after a successful exit. On failure, both channels go into the test
    // failure and the empty result lets callers ASSERT on it.
    const QByteArray &out = xz.output;
    return Bytes(out.begin(), out.end());
}

uint32_t dictionaryOf(uint8_t property)
{
    // Dictionary size for an LZMA2 property: 2 or 3 (by the low bit) shifted by property/2 + 11.
    // Property 0 gives 2<<11 = 4 KiB, property 3 gives 3<<12 = 12 KiB, property 22 gives 2<<22 = 8
    // MiB and property 28 gives 2<<25 = 64 MiB.
    return (2u | (property & 1u)) << (property / 2 + 11);
}

// A block around raw LZMA2 data: property byte and declared size in front.
Bytes block(uint8_t property, uint32_t declaredSize, const Bytes &data)
{
    // Writes the header by hand around any raw data, so tests can pair xz's output with any
    // property and declared size, true or not.
    ByteSink sink;
    sink.writeBytes(&property, 1);
    sink.writeU32(declaredSize);
    sink.writeBytes(data.data(), data.size());
    return Bytes(sink.data(), sink.data() + sink.length());
}

std::vector<Bytes> samples()
{
    // Fixed seed, so the samples are the same on every run.
    std::mt19937 random(9);
    Bytes noise(150000);
    for (uint8_t &b : noise)
        b = static_cast<uint8_t>(random());
    Bytes text;
    const std::string line = "the quick brown fox jumps over the lazy dog ";
    // Trimming 0 to 6 characters from each copy varies the match lengths and distances in the
    // text.
    while (text.size() < 3000000)
        text.insert(text.end(), line.begin(), line.end() - int(random() % 7));
    // Empty, tiny, 150000 incompressible bytes, and about 3 MB of highly repetitive text.
    return {Bytes{}, Bytes{'a', 'b', 'c'}, noise, text};
}

TEST(Lzma2BlockTest, DecodesXzRawDataByteExactly)
{
    // The declared dictionary must be at least the encoder's; preset 9 uses 64 MiB, which property
    // 28 gives.
    const uint8_t preset9Property = 28; // 64 MiB
    for (const Bytes &sample : samples()) {
        const Bytes data = runXz({QStringLiteral("--format=raw"),
                                  QStringLiteral("--lzma2=preset=9"), QStringLiteral("-c")},
                                 sample);
        ASSERT_FALSE(data.empty());
        Bytes packed = block(preset9Property, uint32_t(sample.size()), data);
        // A byte after the block checks that the reader stops exactly at the block's end.
        packed.push_back(0x5A); // whatever follows the block is left alone
        ByteSource source(packed.data(), packed.size());
        ByteSink out;
        // A byte already in the sink checks that decoding appends rather than overwriting.
        ASSERT_TRUE(out.writeBytes("X", 1));
        ASSERT_TRUE(readLzma2Block(&source, &out)) << sample.size();
        ASSERT_EQ(out.length(), sample.size() + 1);
        EXPECT_TRUE(std::equal(sample.begin(), sample.end(), out.data() + 1));
        ASSERT_EQ(source.remaining(), 1u);
        EXPECT_EQ(*source.next(), 0x5A);
    }
}

TEST(Lzma2BlockTest, WrittenBlocksDecodeWithXzAndReadBack)
{
    for (const Bytes &sample : samples()) {
        ByteSink sink;
        ASSERT_TRUE(writeLzma2Block(sample.data(), sample.size(), &sink));
        ByteSource header(sink.data(), sink.length());
        uint8_t property = 0;
        uint32_t size = 0;
        ASSERT_TRUE(header.readBytes(&property, 1));
        ASSERT_TRUE(header.readU32(&size));
        // 40 is the largest dictionary property LZMA2 defines.
        EXPECT_LE(property, 40);
        EXPECT_EQ(size, sample.size());

        const Bytes data(header.next(), header.next() + header.remaining());
        // xz in raw mode has no header to learn the dictionary from, so it is passed as an option
        // computed from the property.
        const QString filter =
            QStringLiteral("--lzma2=dict=%1").arg(qulonglong(dictionaryOf(property)));
        EXPECT_EQ(runXz({QStringLiteral("--format=raw"), filter, QStringLiteral("-dc")}, data),
                  sample);

        ByteSource source(sink.data(), sink.length());
        ByteSink out;
        ASSERT_TRUE(readLzma2Block(&source, &out));
        // Nothing is left after the block, so the writer wrote nothing extra.
        EXPECT_TRUE(source.consumed());
        EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), sample);
    }
}

// Parts coded with their own lc/lp/pb: the block still decodes with xz and
// with our reader, wherever the boundaries fall (at the start, twice at one
// place, past the end, inside a chunk of noise).
TEST(Lzma2BlockTest, SegmentedBlocksDecode)
{
    const struct
    {
        const char *name;
        std::vector<Lzma2Segment> segments;
    } rows[] = {
        {"none", {}},
        {"from the start", {{0, 0, 4, 0}}},
        {"three parts", {{0, 1, 0, 0}, {70000, 3, 1, 1}, {150001, 2, 2, 2}}},
        {"same place twice", {{5000, 4, 0, 4}, {5000, 0, 0, 0}}},
        {"at and past the end", {{1000, 1, 0, 0}, {3150000, 3, 0, 2}, {9000000, 0, 0, 0}}},
    };
    // 150000 noise bytes followed by text, cut to 3150000 bytes. The boundaries in the rows fall
    // inside the noise, at the noise/text seam, at the exact end and past it.
    Bytes sample = samples()[2]; // noise, then text
    const Bytes text = samples()[3];
    sample.insert(sample.end(), text.begin(), text.end());
    sample.resize(3150000);
    for (const auto &row : rows) {
        Lzma2EncoderSettings settings;
        settings.preset = 2;
        for (const Lzma2Segment &segment : row.segments)
            settings.segments[settings.segmentCount++] = segment;
        ByteSink sink;
        ASSERT_TRUE(writeLzma2Block(sample.data(), sample.size(), &sink, settings)) << row.name;
        ByteSource source(sink.data(), sink.length());
        ByteSink out;
        ASSERT_TRUE(readLzma2Block(&source, &out)) << row.name;
        EXPECT_TRUE(source.consumed()) << row.name;
        EXPECT_TRUE(Bytes(out.data(), out.data() + out.length()) == sample) << row.name;

        // Skips the property byte and the size, taken here as four bytes, to hand xz only the raw
        // LZMA2 data.
        const Bytes data(sink.data() + 1 + 4, sink.data() + sink.length());
        const QString filter =
            QStringLiteral("--lzma2=dict=%1").arg(qulonglong(dictionaryOf(sink.data()[0])));
        EXPECT_TRUE(runXz({QStringLiteral("--format=raw"), filter, QStringLiteral("-dc")}, data) ==
                    sample)
            << row.name;
    }
}

TEST(Lzma2BlockTest, SeveralBlocksReadBackToBack)
{
    const Bytes a(1000, 'a');
    const Bytes b = {'b', 'c'};
    ByteSink sink;
    ASSERT_TRUE(writeLzma2Block(a.data(), a.size(), &sink));
    ASSERT_TRUE(writeLzma2Block(b.data(), b.size(), &sink));
    ByteSource source(sink.data(), sink.length());
    // Each block is read into its own sink; the source must advance exactly past the first for the
    // second read to succeed.
    ByteSink first;
    ByteSink second;
    ASSERT_TRUE(readLzma2Block(&source, &first));
    ASSERT_TRUE(readLzma2Block(&source, &second));
    EXPECT_TRUE(source.consumed());
    EXPECT_EQ(first.length(), 1000u);
    EXPECT_EQ(Bytes(second.data(), second.data() + 2), b);
}

TEST(Lzma2BlockTest, RejectsDamagedBlocksWithTheirMessage)
{
    const Bytes text(5000, 'z');
    ByteSink good;
    ASSERT_TRUE(writeLzma2Block(text.data(), text.size(), &good));
    ByteSource header(good.data(), good.length());
    uint8_t property = 0;
    uint32_t size = 0;
    header.readBytes(&property, 1);
    header.readU32(&size);
    const Bytes data(header.next(), header.next() + header.remaining());
    ASSERT_EQ(data.back(), 0x00) << "LZMA2 data ends with its end marker";
    // Damaged variants of a valid block: missing end marker, truncated data, wrong declared size,
    // an out-of-range property and junk data.
    const Bytes withoutEndMarker(data.begin(), data.end() - 1);
    const Bytes halfData(data.begin(), data.begin() + long(data.size() / 2));

    struct Case
    {
        const char *name;
        Bytes bytes;
        std::string message;
    };
    const std::string decodeFailure = "Error uncompressing data ";
    // Header failures have exact messages. "declared one byte more" expects exactly code 0, since
    // the data itself decodes cleanly but comes up short. The other decode failures only fix the
    // prefix.
    const Case cases[] = {
        {"no bytes", {}, "Error read LZMA2 properties"},
        {"property only", {property}, "Error read LZMA2 unpack size"},
        {"size cut inside its varint", {property, 0x80}, "Error read LZMA2 unpack size"},
        {"no end marker", block(property, size, withoutEndMarker), decodeFailure},
        {"data cut in half", block(property, size, halfData), decodeFailure},
        {"declared one byte more", block(property, size + 1, data), decodeFailure + "0"},
        {"declared one byte less", block(property, size - 1, data), decodeFailure},
        {"property 41", block(41, size, data), decodeFailure},
        {"garbage", block(property, size, Bytes(40, 0xEE)), decodeFailure},
    };
    for (const Case &c : cases) {
        // Collects what is logged while it lives; each case must log exactly one error.
        LogCapture log;
        ByteSource source(c.bytes.data(), c.bytes.size());
        ByteSink out;
        EXPECT_FALSE(readLzma2Block(&source, &out)) << c.name;
        ASSERT_EQ(log.messages.size(), 1u) << c.name;
        EXPECT_EQ(log.levels[0], LogLevel_ERROR);
        const std::string &message = log.messages[0];
        if (c.message == decodeFailure) {
            // The codec's own code follows the text.
            EXPECT_EQ(message.rfind(decodeFailure, 0), 0u) << c.name << ": " << message;
            EXPECT_GT(message.size(), decodeFailure.size()) << c.name;
            // Apart from the short-data case, a decode failure must carry a code other than 0.
            EXPECT_NE(message, decodeFailure + "0") << c.name;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }

    LogCapture log;
    ByteSink failed;
    // A sink whose SIZE_MAX reserve failed: decoding into it must fail with the sink's allocation
    // message alone, and no decode message.
    failed.reserve(SIZE_MAX);
    ByteSource source(good.data(), good.length());
    EXPECT_FALSE(readLzma2Block(&source, &failed));
    EXPECT_EQ(log.messages, std::vector<std::string>{"unable to allocate sink space"});
}

// The block decoder keeps no history of its own: matches are read back from
// its output. Every model setting the format allows, and dictionaries smaller
// than the data, must still give xz's bytes; a match reaching further back
// than the declared dictionary is refused, as liblzma refuses it.
TEST(Lzma2BlockTest, OutputAsDictionaryAgreesWithXzOnEveryModelSetting)
{
    std::mt19937 random(27);
    Bytes noise(70000);
    for (uint8_t &b : noise)
        b = static_cast<uint8_t>(random());
    Bytes sample = samples()[3];
    // 400000 bytes of text, then the same 70000 noise bytes twice.
    sample.resize(400000);
    // The noise twice: the second copy is one match 70000 bytes back.
    sample.insert(sample.end(), noise.begin(), noise.end());
    sample.insert(sample.end(), noise.begin(), noise.end());

    const struct
    {
        const char *settings;
        // Preset 6 codes with an 8 MiB dictionary, which property 22 gives; preset 1's smaller
        // dictionary also fits under it.
        uint8_t property; // declared dictionary: at least the encoder's
    } rows[] = {
        {"preset=6,lc=3,lp=0,pb=2", 22},   {"preset=6,lc=0,lp=0,pb=0", 22},
        {"preset=6,lc=4,lp=0,pb=4", 22},   {"preset=6,lc=0,lp=4,pb=4", 22},
        {"preset=6,lc=2,lp=2,pb=1", 22},   {"preset=1,lc=1,lp=3,pb=3", 22},
        {"preset=6,dict=4KiB", 0},         {"preset=6,dict=12KiB,lc=1,pb=0", 3},
        {"preset=9e,nice=273,mf=bt4", 28},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.settings);
        const Bytes data =
            runXz({QStringLiteral("--format=raw"),
                   QStringLiteral("--lzma2=") + QLatin1String(row.settings), QStringLiteral("-c")},
                  sample);
        ASSERT_FALSE(data.empty());
        const Bytes packed = block(row.property, uint32_t(sample.size()), data);
        ByteSource source(packed.data(), packed.size());
        ByteSink out;
        ASSERT_TRUE(readLzma2Block(&source, &out));
        EXPECT_TRUE(source.consumed());
        EXPECT_TRUE(Bytes(out.data(), out.data() + out.length()) == sample);
    }

    // Coded with 1 MiB, declared with 4 KiB: the repeated noise is out of reach.
    const Bytes data = runXz({QStringLiteral("--format=raw"),
                              QStringLiteral("--lzma2=preset=6,dict=1MiB"), QStringLiteral("-c")},
                             sample);
    // The noise repeats 70000 bytes back. Property 0 (4 KiB) and 8 (65536 bytes) cannot reach it.
    // Property 9 (98304) and 16 (1 MiB) can, so only they decode.
    for (const uint8_t property : {uint8_t(0), uint8_t(8), uint8_t(9), uint8_t(16)}) {
        SCOPED_TRACE(int(property));
        const bool reaches = dictionaryOf(property) > noise.size();
        const Bytes packed = block(property, uint32_t(sample.size()), data);
        LogCapture log;
        ByteSource source(packed.data(), packed.size());
        ByteSink out;
        EXPECT_EQ(readLzma2Block(&source, &out), reaches);
        // The streamed decoder, given no input function and a taker that accepts everything, must
        // give the same verdict.
        ByteSource streamSource(packed.data(), packed.size());
        EXPECT_EQ(
            streamLzma2Block(&streamSource, {}, [](const uint8_t *, std::size_t) { return true; }),
            reaches);
    }
}

// The declared size is untrusted: a few bytes that declare gigabytes cost no
// more than one growth step, and a block declaring more than the caller's
// limit fails before anything is decoded.
TEST(Lzma2BlockTest, DeclaredSizeIsNotReservedAndIsLimited)
{
    const Bytes text(5000, 'z');
    ByteSink good;
    ASSERT_TRUE(writeLzma2Block(text.data(), text.size(), &good));
    ByteSource header(good.data(), good.length());
    uint8_t property = 0;
    uint32_t size = 0;
    header.readBytes(&property, 1);
    header.readU32(&size);
    const Bytes data(header.next(), header.next() + header.remaining());

    // The header claims 0xFFFFFFF0 bytes for data that holds 5000. Decoding fails, and the sink
    // must have grown by at most one step, not by the claimed size.
    const Bytes lying = block(property, 0xFFFFFFF0u, data);
    ByteSource source(lying.data(), lying.size());
    ByteSink out;
    {
        LogCapture log;
        EXPECT_FALSE(readLzma2Block(&source, &out));
    }
    EXPECT_LE(out.capacity(), kLzma2GrowthStep);

    struct Case
    {
        uint64_t limit;
        bool decodes;
    };
    // A limit equal to the size passes. A limit one below it, or 0, fails before decoding, leaving
    // the sink empty and logging the size and limit.
    for (const Case &c : {Case{size, true}, Case{size - 1, false}, Case{0, false}}) {
        LogCapture log;
        ByteSource limited(good.data(), good.length());
        ByteSink limitedOut;
        EXPECT_EQ(readLzma2Block(&limited, &limitedOut, c.limit), c.decodes) << c.limit;
        if (!c.decodes) {
            EXPECT_EQ(limitedOut.length(), 0u);
            EXPECT_EQ(log.messages,
                      std::vector<std::string>{"LZMA2 block of 5000 bytes exceeds the limit of " +
                                               std::to_string(c.limit)});
        }
    }
}

// The streamed decoder is the whole-block decoder without the whole block:
// on every block, good or damaged, it reaches the same verdict with the same
// messages and hands on the same bytes, in pieces no larger than its piece
// size, whether the input is all in memory or arrives a few bytes at a time.
TEST(Lzma2BlockTest, StreamedDecodingAgreesWithTheWholeBlockDecoder)
{
    std::vector<std::pair<std::string, Bytes>> blocks;
    for (const Bytes &sample : samples()) {
        ByteSink written;
        ASSERT_TRUE(writeLzma2Block(sample.data(), sample.size(), &written));
        blocks.emplace_back("sample of " + std::to_string(sample.size()),
                            Bytes(written.data(), written.data() + written.length()));
    }
    // Larger than one piece, so the output arrives in several.
    const Bytes zeros(3 * kLzma2StreamPiece + 17, 0);
    ByteSink zeroBlock;
    ASSERT_TRUE(writeLzma2Block(zeros.data(), zeros.size(), &zeroBlock));
    const Bytes good(zeroBlock.data(), zeroBlock.data() + zeroBlock.length());
    blocks.emplace_back("zeros", good);
    // The zeros block's header is parsed so the damaged variants below reuse its property, size
    // and data.
    ByteSource header(good.data(), good.size());
    uint8_t property = 0;
    uint32_t size = 0;
    header.readBytes(&property, 1);
    header.readU32(&size);
    const Bytes data(header.next(), header.next() + header.remaining());
    blocks.emplace_back("no bytes", Bytes{});
    blocks.emplace_back("size cut", Bytes{property, 0x80});
    blocks.emplace_back("no end marker",
                        block(property, size, Bytes(data.begin(), data.end() - 1)));
    blocks.emplace_back(
        "cut in half",
        block(property, size, Bytes(data.begin(), data.begin() + long(data.size() / 2))));
    blocks.emplace_back("declared one more", block(property, size + 1, data));
    blocks.emplace_back("declared one less", block(property, size - 1, data));
    blocks.emplace_back("property 41", block(41, size, data));
    blocks.emplace_back("garbage", block(property, size, Bytes(40, 0xEE)));

    for (const auto &[name, bytes] : blocks) {
        // With limit 1000 the larger blocks fail on the limit on both sides, so the limit message
        // is compared too.
        for (const uint64_t limit : {kNoSizeLimit, uint64_t(1000)}) {
            LogCapture wholeLog;
            ByteSource wholeSource(bytes.data(), bytes.size());
            ByteSink whole;
            const bool wholeOk = readLzma2Block(&wholeSource, &whole, limit);
            // Copied out before the next LogCapture is made, so the whole-block messages stay
            // fixed.
            const std::vector<std::string> wholeMessages = wholeLog.messages;

            for (const std::size_t feed : {std::size_t(0), std::size_t(7)}) {
                SCOPED_TRACE(name + ", limit " + std::to_string(limit) + ", feed " +
                             std::to_string(feed));
                // feed 0: all in memory; otherwise the block's head (which
                // must be in memory) and a few bytes more, then the rest from
                // the input function, feed bytes a call.
                const std::size_t inMemory =
                    feed == 0 ? bytes.size() : std::min<std::size_t>(8, bytes.size());
                // Shared by reference with the input function, which advances it. Each call copies
                // the smallest of feed, capacity and what is left, and returns 0 once the block is
                // used up.
                std::size_t offset = inMemory;
                Lzma2InputFunction more;
                if (feed != 0) {
                    more = [&, feed](uint8_t *buffer, std::size_t capacity) {
                        const std::size_t n = std::min({feed, capacity, bytes.size() - offset});
                        std::copy(bytes.begin() + long(offset), bytes.begin() + long(offset + n),
                                  buffer);
                        offset += n;
                        return std::ptrdiff_t(n);
                    };
                }
                Bytes streamed;
                std::size_t largestPiece = 0;
                LogCapture log;
                // The source holds only the in-memory head; the rest must come through `more`.
                ByteSource source(bytes.data(), inMemory);
                const bool ok = streamLzma2Block(
                    &source, more,
                    [&](const uint8_t *piece, std::size_t n) {
                        streamed.insert(streamed.end(), piece, piece + n);
                        largestPiece = std::max(largestPiece, n);
                        return true;
                    },
                    limit);
                EXPECT_EQ(ok, wholeOk);
                if (wholeOk) {
                    EXPECT_EQ(streamed, Bytes(whole.data(), whole.data() + whole.length()));
                }
                EXPECT_LE(largestPiece, kLzma2StreamPiece);
                ASSERT_EQ(log.messages.size(), wholeMessages.size());
                for (std::size_t i = 0; i < wholeMessages.size(); ++i) {
                    // The codec's code after the text may differ (data cut at
                    // another place is another error); the text may not.
                    const std::string text =
                        wholeMessages[i].substr(0, wholeMessages[i].find_last_of(' ') + 1);
                    EXPECT_EQ(log.messages[i].rfind(text, 0), 0u) << log.messages[i];
                }
            }
        }
    }

    // A piece refused by its taker ends the decoding, and the message is the
    // taker's to give.
    LogCapture log;
    ByteSource source(good.data(), good.size());
    int pieces = 0;
    // A taker that refuses the first piece must stop decoding after one call, and the decoder logs
    // nothing of its own.
    EXPECT_FALSE(streamLzma2Block(&source, {}, [&](const uint8_t *, std::size_t) {
        ++pieces;
        return false;
    }));
    EXPECT_EQ(pieces, 1);
    EXPECT_TRUE(log.messages.empty());
}

} // namespace
