/*
 * Builds package files byte by byte, writes them to a temporary directory and runs
 * decodePackageFile on them, then checks the decoder's result, the messages a LogCapture collected
 * and what the destination file holds afterwards. The helpers build on each other. lzma2Block
 * compresses content into a ByteSink. package puts three 32-bit header words in front of a body.
 * streamSet and emptyStreamSet build stream-set bodies. damagedBlock spoils a block so that
 * decompressing it fails. The failure table checks the refusals from the first check to the last,
 * and the other tests cover opening, writing, empty content, trailing bytes and the size limit.
 */
#include "logcapture.h"

#include "qvpatch/bytesink.h"
#include "qvpatch/bytesinkset.h"
#include "qvpatch/checksum.h"
#include "qvpatch/gen/lzma2writer.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/lzmaioout.h"
#include "qvpatch/package.h"

#include "testsandbox.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

using Bytes = std::vector<uint8_t>;

// The magic value the decoder accepts. The "not lzma file" case writes kMagic + 1 to get it
// refused.
constexpr uint32_t kMagic = 132781929;

// Copies only the first length() bytes the sink reports, so the result is exactly what was
// written.
Bytes sinkBytes(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Compresses into a fresh sink through writeLzma2Block. Empty content is allowed:
// EmptyContentCreatesAnEmptyFile passes {}.
Bytes lzma2Block(const Bytes &content)
{
    ByteSink sink;
    writeLzma2Block(content.data(), content.size(), &sink);
    return sinkBytes(sink);
}

// Header layout: magic, checksum, directive, each written with writeU32 in that order. The body
// follows unchanged. A caller that wants a single fault must keep the other fields valid.
Bytes package(uint32_t magic, uint32_t checksum, uint32_t directive, const Bytes &body)
{
    ByteSink sink;
    sink.writeU32(magic);
    sink.writeU32(checksum);
    sink.writeU32(directive);
    sink.writeBytes(body.data(), body.size());
    return sinkBytes(sink);
}

// engineChecksum over the whole buffer. Tests that must succeed store this value in the checksum
// field of package().
uint32_t checksumOf(const Bytes &bytes)
{
    return engineChecksum(bytes.data(), bytes.size());
}

// A serialized stream set of the given streams.
Bytes streamSet(const std::vector<Bytes> &streams)
{
    ByteSink sink;
    // Writes the set's leading word, then the stream count, then every size before any payload.
    // Example: streams of 3 and 5 bytes give 4 + 4 + 2×4 = 16 header bytes followed by 8 payload
    // bytes.
    sink.writeU32(20090218);
    sink.writeU32(uint32_t(streams.size()));
    for (const Bytes &s : streams)
        sink.writeU32(uint32_t(s.size()));
    for (const Bytes &s : streams)
        sink.writeBytes(s.data(), s.size());
    return sinkBytes(sink);
}

// The bytes ByteSinkSet::serializeTo writes for a set with no streams. They are used where a
// well-formed but empty set is needed.
Bytes emptyStreamSet()
{
    ByteSinkSet set;
    ByteSink sink;
    set.serializeTo(&sink);
    return sinkBytes(sink);
}

Bytes damagedBlock(const Bytes &content)
{
    Bytes block = lzma2Block(content);
    // Dropping the last two bytes leaves a block whose decompression fails. A case built this way
    // reaches the decompress step only if every earlier header check passes.
    block.resize(block.size() - 2);
    return block;
}

class PackageTest : public testing::Test
{
protected:
    // Every path() below depends on this directory, so a failed temporary dir stops the test
    // before anything is written.
    void SetUp() override { ASSERT_TRUE(m_Dir.isValid()); }

    QString path(const char *name) const { return m_Dir.filePath(QString::fromLatin1(name)); }

    QString writePackage(const Bytes &bytes) const
    {
        // Every call writes the same file name, so each package replaces the one before it.
        const QString p = path("file._lzma2_");
        TestSandbox::writeFile(
            p, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
        return p;
    }

    static bool decode(const QString &packagePath, const QString &destination)
    {
        // Both paths are passed as local 8-bit file names, the form decodePackageFile takes.
        return decodePackageFile(QFile::encodeName(packagePath).constData(),
                                 QFile::encodeName(destination).constData());
    }

    QTemporaryDir m_Dir;
};

struct FailureCase
{
    const char *expected; // the decoder's own message, logged last
    bool detailFirst;     // a lower layer logs its own message before it
    std::function<Bytes()> package;
};

// In the order the decoder checks them. Each package also carries the faults
// that later checks would find, so the first failing check must be the one
// that reports.
std::vector<FailureCase> failureCases()
{
    // One content string serves all cases. Cases that get past decompression compare its checksum
    // against the stored one.
    const Bytes content = bytesOf("content of the file");
    // Flipping bit 4 makes the checksum differ from the true one. Each case carries it, so a case
    // that slipped past its own check would still end in "crc mismatch", not in success.
    const uint32_t wrong = checksumOf(content) ^ 0x10;
    return {
        {"could not read lzma header", false,
         [] {
             // Only five bytes: fewer than the three 32-bit header words, so reading the header
             // fails first.
             return Bytes{0xE9, 0xAE, 0xA8, 0x3F, 0x05};
         }},
        {"not lzma file", false,
         [=] { return package(kMagic + 1, wrong, 7, damagedBlock(content)); }},
        {"Unknown preprocessing dirrective", false,
         [=] { return package(kMagic, wrong, 0, damagedBlock(content)); }},
        {"Unknown preprocessing dirrective", false,
         [=] { return package(kMagic, wrong, 3, lzma2Block(content)); }},
        {"could not decompress file", true,
         [=] { return package(kMagic, wrong, 1, damagedBlock(content)); }},
        {"could not decompress file", true,
         [=] { return package(kMagic, wrong, 2, damagedBlock(content)); }},
        {"could not init dif_and_dis set", false,
         [=] { return package(kMagic, wrong, 2, lzma2Block(bytesOf("not a stream set"))); }},
        {"dis_and_diff too small", false,
         [=] { return package(kMagic, wrong, 2, lzma2Block(streamSet({emptyStreamSet()}))); }},
        {"could not init program_source set", false,
         [=] {
             // Three streams: the first is not a valid set, the second is an empty set, the third
             // is empty.
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({bytesOf("no set"), emptyStreamSet(), {}})));
         }},
        {"could not read encoded program", false,
         [=] {
             // Two streams: an empty set, then four bytes that are not an encoded program.
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({emptyStreamSet(), bytesOf("diff")})));
         }},
        {"crc mismatch", false, [=] { return package(kMagic, wrong, 1, lzma2Block(content)); }},
    };
}

TEST_F(PackageTest, EachFailureReportsItsMessageAndLeavesTheDestinationAlone)
{
    const QString destination = path("destination");
    const QByteArray previous("the installed version");
    for (const FailureCase &c : failureCases()) {
        // The destination is rewritten for each case, so the final comparison tests only this
        // case's decode.
        ASSERT_TRUE(TestSandbox::writeFile(destination, previous));
        const QString packagePath = writePackage(c.package());
        // Created after the files are written, so only the decoder's own messages are collected.
        LogCapture log;
        EXPECT_FALSE(decode(packagePath, destination)) << c.expected;
        // ASSERT rather than EXPECT, so the index accesses below never run on a list that is too
        // short.
        ASSERT_EQ(log.messages.size(), c.detailFirst ? 2u : 1u) << c.expected;
        EXPECT_EQ(log.messages.back(), c.expected);
        if (c.detailFirst) {
            // rfind with position 0 returns 0 exactly when the message starts with the prefix.
            EXPECT_EQ(log.messages[0].rfind("Error uncompressing data ", 0), 0u) << log.messages[0];
        }
        for (int level : log.levels)
            EXPECT_EQ(level, LogLevel_ERROR);
        EXPECT_EQ(TestSandbox::readFile(destination), previous) << c.expected;
    }
}

// A missing file and a zero-length file must fail at the same step with the same single message,
// and neither may create the output.
TEST_F(PackageTest, MissingOrEmptyPackageCannotBeOpened)
{
    ASSERT_TRUE(TestSandbox::writeFile(path("empty"), QByteArray()));
    for (const char *name : {"missing", "empty"}) {
        LogCapture log;
        EXPECT_FALSE(decode(path(name), path("out")));
        EXPECT_EQ(log.messages, std::vector<std::string>{"could not open lzma file"});
        EXPECT_FALSE(QFile::exists(path("out")));
    }
}

TEST_F(PackageTest, UnwritableDestinationIsReported)
{
    const Bytes content = bytesOf("abc");
    const QString packagePath =
        writePackage(package(kMagic, checksumOf(content), 1, lzma2Block(content)));
    LogCapture log;
    // The package is valid; only the destination's parent folders are missing, so the writing step
    // is the one that reports.
    EXPECT_FALSE(decode(packagePath, path("no/such/dir/out")));
    EXPECT_EQ(log.messages, std::vector<std::string>{"could not write output file"});
}

TEST_F(PackageTest, EmptyContentCreatesAnEmptyFile)
{
    const Bytes bytes = package(kMagic, 0xFFFFFFFFu, 1, lzma2Block({}));
    const QString destination = path("empty-out");
    LogCapture log;
    ASSERT_TRUE(decode(writePackage(bytes), destination));
    EXPECT_TRUE(log.messages.empty());
    ASSERT_TRUE(QFile::exists(destination));
    EXPECT_EQ(QFile(destination).size(), 0);
}

TEST_F(PackageTest, WrittenPackagesDecodeAndTrailingBytesDoNotMatter)
{
    // A fixed seed makes the 600000 bytes the same on every run. Values below 13 keep the data
    // compressible.
    std::mt19937 random(3);
    Bytes content(600000);
    for (uint8_t &b : content)
        b = static_cast<uint8_t>(random() % 13);
    ByteSink written;
    ASSERT_TRUE(writePlainPackage(content.data(), content.size(), &written));
    Bytes bytes = sinkBytes(written);
    // Checks the first four bytes that writePlainPackage emits against a fixed sequence.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));
    // Three bytes after the package; the decoded file must still equal content exactly.
    bytes.insert(bytes.end(), {1, 2, 3});
    const QString destination = path("content");
    // The destination starts with other bytes. Comparing the whole file afterwards shows that
    // nothing of the old content is left.
    ASSERT_TRUE(TestSandbox::writeFile(destination, QByteArray("old and longer than nothing")));
    ASSERT_TRUE(decode(writePackage(bytes), destination));
    const QByteArray decoded = TestSandbox::readFile(destination);
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), content);
}

// The limit is the size the verified product ini states: content beyond it
// fails while it is decoded and the destination is left alone.
TEST_F(PackageTest, ContentBeyondTheLimitIsRejected)
{
    const Bytes content(100000, 'q');
    const QString packagePath =
        writePackage(package(kMagic, checksumOf(content), 1, lzma2Block(content)));
    const QString destination = path("out");
    // Two limits: exactly 100000 fits; 99999 is one short, so the decode must fail and leave no
    // file.
    for (const uint64_t limit : {uint64_t(content.size()), uint64_t(content.size() - 1)}) {
        LogCapture log;
        // Removed first, so exists() afterwards reflects only this iteration's decode.
        QFile::remove(destination);
        const bool fits = limit >= content.size();
        EXPECT_EQ(decodePackageFile(QFile::encodeName(packagePath).constData(),
                                    QFile::encodeName(destination).constData(), limit),
                  fits);
        EXPECT_EQ(QFile::exists(destination), fits);
    }
}

} // namespace
