/*
 * Tests the package decoder end to end. Packages are either built by hand as three 32-bit header
 * fields (magic, checksum, directive) followed by a block from writeLzma2Block, or produced by the
 * package writers. They are then decoded into a file in a temporary directory or into memory. A
 * directive 1 body decompresses to the file itself; a directive 2 body is a stream set of one or
 * more serialized encoded programs whose last stream is a diff, and the diff's old data is the
 * assembled programs. CodeFixture supplies matching code bytes and AsmProgram contents, and
 * programSource and diffBytes turn them into streams. The tests check the logged messages, the
 * size limit, and that a failed decode leaves the destination as it was.
 */
#include "enginetestbytes.h"
#include "logcapture.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/base/checksum.h"
#include "qvpatch/codec/lzmaioout.h"
#include "qvpatch/gen/diffwriter.h"
#include "qvpatch/gen/lzma2writer.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/package.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include "testsandbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;
using enginetest::checksumOf;
using enginetest::sinkBytes;
using enginetest::streamSet;

namespace {

using enginetest::Bytes;

constexpr uint32_t kMagic = 132781929;

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes lzma2Block(const Bytes &content)
{
    ByteSink sink;
    writeLzma2Block(content.data(), content.size(), &sink);
    return sinkBytes(sink);
}

// The header is the three U32 fields in this order with nothing between them and the body, so
// packageBody can skip exactly three reads. Any magic, checksum or directive can be written, which
// lets each failure case get past the checks that come before its own.
Bytes package(uint32_t magic, uint32_t checksum, uint32_t directive, const Bytes &body)
{
    ByteSink sink;
    sink.writeU32(magic);
    sink.writeU32(checksum);
    sink.writeU32(directive);
    sink.writeBytes(body.data(), body.size());
    return sinkBytes(sink);
}

Bytes emptyStreamSet()
{
    ByteSinkSet set;
    ByteSink sink;
    set.serializeTo(&sink);
    return sinkBytes(sink);
}

// Dropping the last two bytes keeps the block's start intact but cuts it short, so decompression
// fails after the header checks have passed.
Bytes damagedBlock(const Bytes &content)
{
    Bytes block = lzma2Block(content);
    block.resize(block.size() - 2);
    return block;
}

// The stored form of a program: trimmed, encoded, written and serialized.
Bytes programSource(AsmProgram &program)
{
    // EXPECT rather than ASSERT is used throughout because gtest's ASSERT macros can only appear
    // in functions returning void.
    program.assignLabelIndexes();
    EXPECT_TRUE(program.TrimLabels());
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    EXPECT_TRUE(encoded);
    ByteSinkSet streams;
    EXPECT_TRUE(writeEncodedProgram(*encoded, &streams));
    ByteSink sink;
    EXPECT_TRUE(streams.serializeTo(&sink));
    return sinkBytes(sink);
}

// A program of literal bytes and rel32 references over a made-up code
// section at 0x1000: each call is E8 and a displacement to one of a few
// targets, so its assembly is exactly these bytes.
struct CodeFixture
{
    // The whole section image, placed at address 0x1000. Literal bytes are 0 to 6 and so never
    // 0xE8 themselves.
    Bytes code;
    std::vector<std::pair<std::size_t, uint32_t>> calls; // offset of the field, target

    // The loop runs until length is reached, and a call adds five bytes at once. With the default
    // 3000 the code can therefore end up to four bytes longer.
    explicit CodeFixture(unsigned seed, std::size_t length = 3000)
    {
        std::mt19937 random(seed);
        while (code.size() < length) {
            // About one step in eight emits a call.
            if (random() % 8 == 0) {
                code.push_back(0xE8);
                // Targets are 0x1000 plus a multiple of 64, from 0x1000 to 0x13C0, so many calls
                // share a target and its label.
                const uint32_t target = 0x1000 + uint32_t(random() % 16) * 64;
                const uint32_t at = 0x1000 + uint32_t(code.size());
                calls.push_back({code.size(), target});
                // The displacement is measured from the end of the four-byte field. For example,
                // an E8 at offset 10 puts the field at offset 11, so at is 0x100B; for target
                // 0x1040 the value is 0x1040 - 0x100F = 0x31, stored little-endian.
                const uint32_t value = target - (at + 4);
                for (int i = 0; i < 4; ++i)
                    code.push_back(uint8_t(value >> (8 * i)));
            } else {
                code.push_back(uint8_t(random() % 7));
            }
        }
    }

    // The program reproduces code exactly: literal runs go between the fields, and each field
    // becomes a rel32 reference to a label at its target.
    void emitInto(AsmProgram *program) const
    {
        program->emitOrigin(0x1000);
        std::size_t at = 0;
        for (auto [field, target] : calls) {
            program->emitBytes(code.data() + at, field - at);
            program->emitRel32(program->findOrMakeRel32Label(target));
            // Skips the four displacement bytes, since emitRel32 stands for them.
            at = field + 4;
        }
        program->emitBytes(code.data() + at, code.size() - at);
    }
};

// Method 0 is fixed here. The "could not apply diff" case shows that arbitrary bytes such as
// "diff" are rejected with "Invalid compression method".
Bytes diffBytes(const Bytes &from, const Bytes &to)
{
    ByteSink sink;
    DiffOptions options;
    options.method = 0;
    EXPECT_TRUE(writeDiff(from.data(), from.size(), to.data(), to.size(), &sink, options));
    return sinkBytes(sink);
}

class PackageTest : public testing::Test
{
protected:
    // Every test writes into m_Dir, so an invalid temporary directory stops the test before any
    // file work.
    void SetUp() override { ASSERT_TRUE(m_Dir.isValid()); }

    QString path(const char *name) const { return m_Dir.filePath(QString::fromLatin1(name)); }

    QString writePackage(const Bytes &bytes) const
    {
        const QString p = path("file._lzma2_");
        TestSandbox::writeFile(
            p, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
        return p;
    }

    static bool decode(const QString &packagePath, const QString &destination)
    {
        // Paths are converted with QFile::encodeName into the local 8-bit form the decoder's C
        // strings take.
        return decodePackageFile(QFile::encodeName(packagePath).constData(),
                                 QFile::encodeName(destination).constData());
    }

    QTemporaryDir m_Dir;
};

struct FailureCase
{
    const char *expected; // the decoder's own message, logged last
    const char *detail;   // a lower layer's message logged before it, or null
    // Built on demand, so each case's bytes are made just before that case is decoded.
    std::function<Bytes()> package;
};

// In the order the decoder checks them. Each package also carries the faults
// that later checks would find, so the first failing check must be the one
// that reports.
std::vector<FailureCase> failureCases()
{
    const Bytes content = bytesOf("content of the file");
    // Flipping one bit guarantees a checksum that differs from the content's, so every case also
    // fails the final check. No case can pass by accident.
    const uint32_t wrong = checksumOf(content) ^ 0x10;
    return {
        {"could not read lzma header", nullptr,
         [] {
             // Five bytes are fewer than the twelve that the three header fields need, so reading
             // the header fails first.
             return Bytes{0xE9, 0xAE, 0xA8, 0x3F, 0x05};
         }},
        {"not lzma file", nullptr,
         [=] { return package(kMagic + 1, wrong, 7, damagedBlock(content)); }},
        {"Unknown preprocessing dirrective", nullptr,
         [=] { return package(kMagic, wrong, 0, damagedBlock(content)); }},
        {"Unknown preprocessing dirrective", nullptr,
         [=] { return package(kMagic, wrong, 3, lzma2Block(content)); }},
        {"could not decompress file", "Error uncompressing data ",
         [=] { return package(kMagic, wrong, 1, damagedBlock(content)); }},
        {"could not decompress file", "Error uncompressing data ",
         [=] { return package(kMagic, wrong, 2, damagedBlock(content)); }},
        {"could not init dif_and_dis set", nullptr,
         [=] { return package(kMagic, wrong, 2, lzma2Block(bytesOf("not a stream set"))); }},
        {"dis_and_diff too small", nullptr,
         [=] { return package(kMagic, wrong, 2, lzma2Block(streamSet({emptyStreamSet()}))); }},
        {"could not init program_source set", nullptr,
         [=] {
             // The first stream is not a stream set, so the program source cannot be opened even
             // though later streams exist.
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({bytesOf("no set"), emptyStreamSet(), {}})));
         }},
        {"could not read encoded program", nullptr,
         [=] {
             // An empty stream set opens as a set but does not read as an encoded program.
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({emptyStreamSet(), bytesOf("diff")})));
         }},
        {"could not assemble program", nullptr,
         [=] {
             // A valid encoded program with two PE tables.
             AsmProgram program(ExecutableType::WIN_32_X86);
             // Two PE relocation tables still encode, but assembly rejects them.
             program.emitPeRelocs();
             program.emitPeRelocs();
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({programSource(program), bytesOf("diff")})));
         }},
        {"could not apply diff", "Invalid compression method",
         [=] {
             // A valid one-byte program assembles, so the diff stream "diff" is the first thing to
             // fail.
             AsmProgram program(ExecutableType::EXE_ELF_32_X86);
             program.emitByte(1);
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({programSource(program), bytesOf("diff")})));
         }},
        {"crc mismatch", nullptr, [=] { return package(kMagic, wrong, 1, lzma2Block(content)); }},
        {"crc mismatch", nullptr,
         [=] {
             AsmProgram program(ExecutableType::EXE_ELF_32_X86);
             program.emitByte('c');
             // The diff is valid, and applying it to the assembled 'c' yields content. Only the
             // deliberately wrong checksum then fails.
             const Bytes diff = diffBytes({'c'}, content);
             return package(kMagic, wrong, 2,
                            lzma2Block(streamSet({programSource(program), diff})));
         }},
    };
}

TEST_F(PackageTest, EachFailureReportsItsMessageAndLeavesTheDestinationAlone)
{
    const QString destination = path("destination");
    const QByteArray previous("the installed version");
    // The destination is rewritten before each case, so every case proves on its own that a
    // failure leaves it untouched.
    for (const FailureCase &c : failureCases()) {
        ASSERT_TRUE(TestSandbox::writeFile(destination, previous));
        const QString packagePath = writePackage(c.package());
        LogCapture log;
        EXPECT_FALSE(decode(packagePath, destination)) << c.expected;
        // The count is exact, so a case logging an extra message, or a lower layer failing
        // unexpectedly, is caught.
        ASSERT_EQ(log.messages.size(), c.detail ? 2u : 1u) << c.expected;
        EXPECT_EQ(log.messages.back(), c.expected);
        if (c.detail) {
            // rfind with position 0 succeeds only at the start, so this checks that detail is a
            // prefix. The lower layer may append more text after it.
            EXPECT_EQ(log.messages[0].rfind(c.detail, 0), 0u) << log.messages[0];
        }
        for (int level : log.levels)
            EXPECT_EQ(level, LogLevel_ERROR);
        EXPECT_EQ(TestSandbox::readFile(destination), previous) << c.expected;
    }
}

TEST_F(PackageTest, MissingOrEmptyPackageCannotBeOpened)
{
    ASSERT_TRUE(TestSandbox::writeFile(path("empty"), QByteArray()));
    // A missing file and an empty file are reported the same way, and neither creates the output.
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
    // The package itself is valid, so the only failure is creating the output in a directory that
    // does not exist.
    EXPECT_FALSE(decode(packagePath, path("no/such/dir/out")));
    EXPECT_EQ(log.messages, std::vector<std::string>{"could not write output file"});
}

TEST_F(PackageTest, EmptyContentCreatesAnEmptyFile)
{
    // The test expects this header checksum to be accepted for empty content, with no message and
    // an empty file created.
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
    std::mt19937 random(3);
    // 600000 bytes over 13 values compress well but still make a large body.
    Bytes content(600000);
    for (uint8_t &b : content)
        b = static_cast<uint8_t>(random() % 13);
    ByteSink written;
    ASSERT_TRUE(writePlainPackage(content.data(), content.size(), &written));
    Bytes bytes = sinkBytes(written);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));
    // Bytes after the LZMA2 block must be ignored by the decoder.
    bytes.insert(bytes.end(), {1, 2, 3});
    const QString destination = path("content");
    ASSERT_TRUE(TestSandbox::writeFile(destination, QByteArray("old and longer than nothing")));
    ASSERT_TRUE(decode(writePackage(bytes), destination));
    const QByteArray decoded = TestSandbox::readFile(destination);
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), content);
}

// The body of a package: its stream set, decompressed.
Bytes packageBody(const Bytes &packageBytes)
{
    ByteSource source(packageBytes.data(), packageBytes.size());
    uint32_t field = 0;
    // Skips magic, checksum and directive, which are not needed here.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(source.readU32(&field));
    ByteSink body;
    EXPECT_TRUE(readLzma2Block(&source, &body));
    return sinkBytes(body);
}

struct DisassembledCase
{
    const char *name;
    std::function<Bytes(const Bytes &code)> content; // the file, from the program's code
};

TEST_F(PackageTest, DisassembledPackagesDecodeToTheFile)
{
    const DisassembledCase cases[] = {
        {"the program is the whole file", [](const Bytes &code) { return code; }},
        {"bytes after the element",
         [](const Bytes &code) {
             Bytes file = code;
             file.insert(file.end(), 5000, 0x5A);
             return file;
         }},
        {"changed bytes the diff restores",
         [](const Bytes &code) {
             Bytes file = code;
             // Flips every 97th byte from offset 100 on, so the diff must restore scattered
             // single-byte changes over the assembled code.
             for (std::size_t i = 100; i < file.size(); i += 97)
                 file[i] ^= 0x41;
             return file;
         }},
        {"an empty file", [](const Bytes &) { return Bytes{}; }},
    };
    // One fixture serves every case. A fresh program is built per case because labels get indexes
    // assigned.
    const CodeFixture fixture(5);
    for (const DisassembledCase &c : cases) {
        const Bytes content = c.content(fixture.code);
        AsmProgram program(ExecutableType::EXE_ELF_32_X86);
        fixture.emitInto(&program);
        // Label indexes are assigned here before the program goes to writeDisassembledPackage.
        program.assignLabelIndexes();
        ByteSink written;
        ASSERT_TRUE(writeDisassembledPackage(content.data(), content.size(), program, &written))
            << c.name;
        const Bytes bytes = sinkBytes(written);
        // Header: magic, checksum, directive 2.
        ByteSource header(bytes.data(), bytes.size());
        uint32_t magic = 0, checksum = 0, directive = 0;
        ASSERT_TRUE(header.readU32(&magic) && header.readU32(&checksum) &&
                    header.readU32(&directive));
        EXPECT_EQ(magic, kMagic);
        EXPECT_EQ(checksum, checksumOf(content));
        EXPECT_EQ(directive, 2u);
        // The smallest valid form: one program source and the diff.
        const Bytes body = packageBody(bytes);
        ByteSourceSet set;
        ASSERT_TRUE(set.initFromBytes(body.data(), body.size()));
        // Exactly two streams: one program source and the diff.
        EXPECT_EQ(set.count(), 2u) << c.name;

        const QString destination = path("decoded");
        LogCapture log;
        ASSERT_TRUE(decode(writePackage(bytes), destination)) << c.name;
        EXPECT_TRUE(log.messages.empty());
        const QByteArray decoded = TestSandbox::readFile(destination);
        EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), content) << c.name;
    }
}

// With several program sources the diff's old data is their machine code
// concatenated in stream order.
TEST_F(PackageTest, ProgramSourcesAssembleInStreamOrder)
{
    const CodeFixture first(7, 1000);
    const CodeFixture second(8, 700);
    AsmProgram programA(ExecutableType::EXE_ELF_32_X86);
    first.emitInto(&programA);
    AsmProgram programB(ExecutableType::EXE_ELF_32_X86);
    second.emitInto(&programB);
    // The old data is first then second. The content swaps them, so the diff computed against this
    // order reproduces content only if the decoder assembles the sources in the same stream order.
    Bytes assembled = first.code;
    assembled.insert(assembled.end(), second.code.begin(), second.code.end());
    Bytes content = second.code;
    content.insert(content.end(), first.code.begin(), first.code.end());
    const Bytes body = streamSet(
        {programSource(programA), programSource(programB), diffBytes(assembled, content)});
    const QString destination = path("decoded");
    ASSERT_TRUE(decode(writePackage(package(kMagic, checksumOf(content), 2, lzma2Block(body))),
                       destination));
    const QByteArray decoded = TestSandbox::readFile(destination);
    EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), content);
}

TEST_F(PackageTest, ChecksumMismatchOfADisassembledPackageCreatesNothing)
{
    const CodeFixture fixture(9, 500);
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    fixture.emitInto(&program);
    // Diffing the code against itself gives a valid diff. The checksum plus one is the only fault.
    const Bytes body = streamSet({programSource(program), diffBytes(fixture.code, fixture.code)});
    const QString destination = path("never");
    LogCapture log;
    EXPECT_FALSE(
        decode(writePackage(package(kMagic, checksumOf(fixture.code) + 1, 2, lzma2Block(body))),
               destination));
    EXPECT_EQ(log.messages, std::vector<std::string>{"crc mismatch"});
    // A checksum failure in directive 2 must not even create the destination.
    EXPECT_FALSE(QFile::exists(destination));
}

// No disassembler accepts these bytes (or disassembly is not allowed), so
// the package is the plain one, byte for byte.
TEST_F(PackageTest, PackagesFallBackToPlainWithoutADisassembly)
{
    const CodeFixture fixture(11);
    // Both when disassembly is allowed and not, the chosen directive is 1 and the output matches
    // writePlainPackage byte for byte.
    for (bool allow : {true, false}) {
        PackageOptions options;
        options.allowDisassembly = allow;
        ByteSink chosen;
        uint32_t directive = 0;
        ASSERT_TRUE(qvpatch::writePackage(fixture.code.data(), fixture.code.size(), &chosen,
                                          options, &directive));
        EXPECT_EQ(directive, 1u);
        ByteSink plain;
        ASSERT_TRUE(writePlainPackage(fixture.code.data(), fixture.code.size(), &plain));
        EXPECT_EQ(sinkBytes(chosen), sinkBytes(plain));
    }
}

TEST(PackageDecodeTest, InMemoryDecodingAppendsAndChecksOnlyTheNewContent)
{
    const Bytes content = bytesOf("package content");
    const Bytes bytes = package(kMagic, checksumOf(content), 1, lzma2Block(content));
    ByteSink sink;
    // The prefix is already in the sink. The decoder appends after it and checks the checksum
    // against the new bytes only, so the call succeeds with the prefix present.
    ASSERT_TRUE(sink.writeBytes("prefix", 6));
    ASSERT_TRUE(decodePackage(bytes.data(), bytes.size(), &sink));
    EXPECT_EQ(sinkBytes(sink), bytesOf("prefix" + std::string("package content")));
}

// The limit is the size the verified product ini states: content beyond it
// fails while it is decoded, in both directives, and the destination is left
// alone. Nothing past the limit is produced even in memory: a directive-2
// diff declaring more new bytes than allowed fails before it writes any.
TEST_F(PackageTest, ContentBeyondTheLimitIsRejected)
{
    // At least 100000 bytes, so the limit 1000 is far below the size and size - 1 is just below
    // it.
    const CodeFixture fixture(12, 100000);
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    fixture.emitInto(&program);
    const Bytes disassembledBody =
        streamSet({programSource(program), diffBytes(fixture.code, fixture.code)});
    const uint32_t checksum = checksumOf(fixture.code);
    const std::pair<int, Bytes> packages[] = {
        {1, package(kMagic, checksum, 1, lzma2Block(fixture.code))},
        {2, package(kMagic, checksum, 2, lzma2Block(disassembledBody))}};
    const QString destination = path("out");
    for (const auto &[directive, bytes] : packages) {
        for (const uint64_t limit :
             {uint64_t(fixture.code.size()), uint64_t(fixture.code.size() - 1), uint64_t(1000)}) {
            SCOPED_TRACE(testing::Message() << "directive " << directive << ", limit " << limit);
            const bool fits = limit >= fixture.code.size();
            // Removing the destination first makes the exists check reflect only this decode.
            QFile::remove(destination);
            EXPECT_EQ(decodePackageFile(QFile::encodeName(writePackage(bytes)).constData(),
                                        QFile::encodeName(destination).constData(), limit),
                      fits);
            EXPECT_EQ(QFile::exists(destination), fits);
            ByteSink content;
            EXPECT_EQ(decodePackage(bytes.data(), bytes.size(), &content, limit), fits);
            // On failure no more than limit bytes may reach the sink, even for the directive 2
            // diff.
            EXPECT_LE(content.length(), fits ? fixture.code.size() : limit);
        }
    }
}

// A plain package streams: the content reaches the destination in pieces,
// from a fresh file beside it that replaces it only once the checksum
// matched. Whatever fails, the destination keeps its previous content and
// the directory holds no half-written file.
TEST_F(PackageTest, PlainPackagesStreamAndLeaveNothingHalfWritten)
{
    // Three full stream pieces plus five bytes, so a successful decode emits at least four pieces.
    Bytes content(3 * kLzma2StreamPiece + 5);
    std::mt19937 random(5);
    for (uint8_t &b : content)
        b = static_cast<uint8_t>(random() % 5);
    const uint32_t checksum = checksumOf(content);
    const Bytes block = lzma2Block(content);
    Bytes cut = package(kMagic, checksum, 1, block);
    // Keeping two thirds of the package truncates the LZMA2 block partway, after some pieces could
    // already have been produced.
    cut.resize(cut.size() * 2 / 3);
    struct Case
    {
        const char *name;
        Bytes bytes;
        uint64_t limit;
        bool decodes;
    };
    const Case cases[] = {
        {"whole", package(kMagic, checksum, 1, block), kNoSizeLimit, true},
        {"wrong checksum", package(kMagic, checksum ^ 1, 1, block), kNoSizeLimit, false},
        {"cut short", cut, kNoSizeLimit, false},
        {"over the limit", package(kMagic, checksum, 1, block), content.size() - 1, false},
    };
    const QByteArray previous("the installed version");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString destination = path("destination");
        ASSERT_TRUE(TestSandbox::writeFile(destination, previous));
        const QString packagePath = writePackage(c.bytes);
        std::vector<std::string> fileMessages;
        {
            LogCapture log;
            EXPECT_EQ(decodePackageFile(QFile::encodeName(packagePath).constData(),
                                        QFile::encodeName(destination).constData(), c.limit),
                      c.decodes);
            fileMessages = log.messages;
        }
        const QByteArray now = TestSandbox::readFile(destination);
        EXPECT_EQ(now, c.decodes ? QByteArray(reinterpret_cast<const char *>(content.data()),
                                              int(content.size()))
                                 : previous);
        // Hidden files are listed too, so a leftover temporary file beside the destination would
        // show up here.
        EXPECT_EQ(QDir(m_Dir.path()).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{QStringLiteral("destination"), QStringLiteral("file._lzma2_")}));

        // In memory, the same verdict and content in pieces.
        Bytes streamed;
        std::size_t pieces = 0;
        LogCapture memoryLog;
        EXPECT_EQ(decodePackageTo(
                      c.bytes.data(), c.bytes.size(),
                      [&](const uint8_t *piece, std::size_t n) {
                          streamed.insert(streamed.end(), piece, piece + n);
                          ++pieces;
                          // Returning true lets the decoder continue after each piece.
                          return true;
                      },
                      c.limit),
                  c.decodes);
        // Only successful decodes must arrive in four or more pieces; failures may emit any
        // number.
        EXPECT_GE(pieces, c.decodes ? 4u : 0u);
        // On failure the size is compared with itself, so only successes are checked. Partial
        // output before a failure is allowed in memory.
        EXPECT_EQ(streamed.size(), c.decodes ? content.size() : streamed.size());
        EXPECT_TRUE(!c.decodes || streamed == content);
        // The file and in-memory paths must log the same messages for the same package and limit.
        EXPECT_EQ(memoryLog.messages, fileMessages);
    }
}

} // namespace
