/*
 * Tests the encoded program, the columns an AsmProgram is reduced to: ops, origins, copy counts
 * and bytes, label indexes and rva tables. It also covers their stored form and their assembly
 * back to machine code. Encoding is checked op by op on hand-built programs, and the stored form
 * against streams laid out byte by byte here with varint and delta helpers instead of the writer.
 * Reading must reject truncated, oversized or leftover stream contents. Assembly is compared with
 * hand-computed bytes for PE and ELF relocation tables, ARM branches and the second format's
 * 64-bit pointers and pc-relative fields. A seeded random round trip runs program, encode, write,
 * read and assemble against elftest::reassemble.
 */
#include "elftestsupport.h"
#include "enginetestbytes.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/program/armbranch.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include "logcapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;
using enginetest::sinkBytes;

namespace {

using enginetest::Bytes;
using Words = std::vector<uint32_t>;

// Copies a column into a std::vector so gtest can compare and print it.
template<typename T>
std::vector<T> toVector(const GrowableArray<T> &array)
{
    return std::vector<T>(array.begin(), array.end());
}

Bytes toVector(const BytePiece &piece)
{
    return Bytes(piece.begin(), piece.end());
}

void le32(Bytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends v seven bits at a time, lowest group first, with the high bit set on every byte but the
// last: 300 becomes 0xAC 0x02.
void varint(Bytes *out, uint32_t v)
{
    while (v >= 0x80) {
        out->push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<uint8_t>(v));
}

// The columns of an encoded program, and their stored form written here
// byte by byte (so the reader is checked against the layout, not against
// the writer).
struct Columns
{
    // Only a 32-bit image base is stored; a program's 0x140000000 is stored as 0x40000000.
    uint32_t imageBase = 0;
    Words abs32Rvas, rel32Rvas, ops, origins, copyCounts;
    Bytes copyBytes;
    Words abs32Ix, rel32Ix;
};

// Lays the columns out as ten streams. Stream 0 holds the image base then the origins, 1 the ops,
// 2 the copy bytes with their count, 3 and 4 the abs32 and rel32 indexes, 5 and 6 the two rva
// tables as deltas, and 7 the copy counts; 8 and 9 stay empty. Each list starts with its count.
std::vector<Bytes> storedStreams(const Columns &c)
{
    std::vector<Bytes> s(10);
    const auto list = [](Bytes *out, const Words &w) {
        varint(out, uint32_t(w.size()));
        for (uint32_t v : w)
            varint(out, v);
    };
    // Each rva is stored as its difference from the one before, modulo 2^32, the first one from 0.
    const auto deltas = [](Bytes *out, const Words &w) {
        varint(out, uint32_t(w.size()));
        uint32_t previous = 0;
        for (uint32_t v : w) {
            varint(out, v - previous);
            previous = v;
        }
    };
    varint(&s[0], c.imageBase);
    list(&s[0], c.origins);
    list(&s[1], c.ops);
    varint(&s[2], uint32_t(c.copyBytes.size()));
    s[2].insert(s[2].end(), c.copyBytes.begin(), c.copyBytes.end());
    list(&s[3], c.abs32Ix);
    list(&s[4], c.rel32Ix);
    deltas(&s[5], c.abs32Rvas);
    deltas(&s[6], c.rel32Rvas);
    list(&s[7], c.copyCounts);
    return s;
}

// The stream set is a fixed leading value, the stream count, every stream's length, then the
// streams back to back.
Bytes streamSet(const std::vector<Bytes> &streams)
{
    Bytes out;
    varint(&out, 20090218);
    varint(&out, uint32_t(streams.size()));
    for (const Bytes &s : streams)
        varint(&out, uint32_t(s.size()));
    for (const Bytes &s : streams)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Returns nothing when either the set's framing or any of its streams fails to parse.
std::optional<EncodedProgram> readFrom(const Bytes &set)
{
    ByteSourceSet sources;
    if (!sources.initFromBytes(set.data(), set.size()))
        return std::nullopt;
    return readEncodedProgram(&sources);
}

// The assembled bytes, or nothing when reading or assembling fails.
std::optional<Bytes> assembled(const Columns &c)
{
    // The program borrows its literal bytes from the set: it must outlive it.
    const Bytes set = streamSet(storedStreams(c));
    std::optional<EncodedProgram> program = readFrom(set);
    if (!program)
        return std::nullopt;
    ByteSink out;
    if (!assembleProgram(*program, &out))
        return std::nullopt;
    return sinkBytes(out);
}

// Failures are reported through EXPECT instead of ending the test, and whatever was serialized is
// returned.
Bytes written(const EncodedProgram &program)
{
    ByteSinkSet set;
    EXPECT_TRUE(writeEncodedProgram(program, &set));
    ByteSink out;
    EXPECT_TRUE(set.serializeTo(&out));
    return sinkBytes(out);
}

// The stored form as patch application writes it, in one step from the
// program; it must be what encoding and writing give.
Bytes writtenFromProgram(AsmProgram &program)
{
    ByteSinkSet set;
    EXPECT_EQ(encodeProgramInto(program, &set), ProgramWrite::Written);
    ByteSink out;
    EXPECT_TRUE(set.serializeTo(&out));
    return sinkBytes(out);
}

// ---------------------------------------------------------------- encoding

struct CopyCase
{
    const char *name;
    std::vector<Bytes> runs; // a one-byte run is an INSN_BYTE, longer ones INSN_BYTES
    bool originBetween;      // an INSN_ORIGIN after the first run
    // The expected op column and copy counts; an OP_COPY1 takes one byte and no count.
    Words ops, copyCounts;
};

std::ostream &operator<<(std::ostream &out, const CopyCase &c)
{
    return out << c.name;
}

class CopyMerging : public testing::TestWithParam<CopyCase>
{
};

TEST_P(CopyMerging, ConsecutiveLiteralBytesBecomeOneOperation)
{
    const CopyCase &c = GetParam();
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    Bytes all;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
        const Bytes &run = c.runs[i];
        if (run.size() == 1) {
            ASSERT_TRUE(program.emitByte(run[0]));
        } else {
            ASSERT_TRUE(program.emitBytes(run.data(), run.size()));
        }
        all.insert(all.end(), run.begin(), run.end());
        // The origin splits the literal bytes, so runs on its two sides are never merged.
        if (i == 0 && c.originBetween) {
            ASSERT_TRUE(program.emitOrigin(0x40));
        }
    }
    program.assignLabelIndexes();
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(toVector(encoded->ops()), c.ops);
    EXPECT_EQ(toVector(encoded->copyCounts()), c.copyCounts);
    // Merging changes only ops and counts: the copy bytes are always every run in order.
    EXPECT_EQ(toVector(encoded->copyBytes()), all);
    // Encoding straight into a sink set must give the same stored form as encoding and then
    // writing.
    EXPECT_EQ(writtenFromProgram(program), written(*encoded));
}

const Bytes kTwo{0xAA, 0xBB};
const Bytes kThree{0x01, 0x02, 0x03};

// A lone byte stays OP_COPY1, while two or more bytes, or any emitBytes run even when empty, make
// one OP_COPY whose count is the total: byte, two-byte run, byte gives 1 + 2 + 1 = 4.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyMerging,
    testing::Values(
        CopyCase{"three bytes", {{1}, {2}, {3}}, false, {OP_COPY}, {3}},
        CopyCase{"one byte", {{7}}, false, {OP_COPY1}, {}},
        CopyCase{"byte, run, byte", {{1}, kTwo, {3}}, false, {OP_COPY}, {4}},
        CopyCase{"run, byte", {kThree, {9}}, false, {OP_COPY}, {4}},
        CopyCase{"two runs", {kThree, kTwo}, false, {OP_COPY}, {5}},
        CopyCase{"byte, origin, byte", {{1}, {2}}, true, {OP_COPY1, OP_ORIGIN, OP_COPY1}, {}},
        CopyCase{"run, origin, byte, byte",
                 {kThree, {1}, {2}},
                 true,
                 {OP_COPY, OP_ORIGIN, OP_COPY},
                 {3, 2}},
        // An empty run is an operation of its own, and turns a following
        // byte into a copy with a count.
        CopyCase{"empty run, byte", {{}, {5}}, false, {OP_COPY}, {1}},
        CopyCase{"byte, empty run", {{5}, {}}, false, {OP_COPY}, {1}},
        CopyCase{"empty run alone", {{}}, false, {OP_COPY}, {0}}),
    [](const testing::TestParamInfo<CopyCase> &param) {
        // Case names are indices because the descriptive names hold spaces and commas, which gtest
        // does not accept in parameter names.
        return "case" + std::to_string(param.index);
    });

struct GapCase
{
    std::vector<std::pair<uint32_t, int32_t>> labels; // rva, index
    Words rvas;
};

TEST(EncodedProgramTest, IndexesWithoutLabelTakeThePreviousRva)
{
    // An rva table is indexed by label index, and an index with no label repeats the entry before
    // it, or 0 at the start: a label only at index 2 gives {0, 0, 0x30}. Entries follow the
    // indexes, not the order the labels were made in.
    const GapCase cases[] = {
        {{{0x10, 0}, {0x30, 2}}, {0x10, 0x10, 0x30}},
        {{{0x30, 2}}, {0, 0, 0x30}},
        {{{0x10, 0}, {0x50, 4}}, {0x10, 0x10, 0x10, 0x10, 0x50}},
        {{{0x20, 1}, {0x10, 0}}, {0x10, 0x20}},
        {{}, {}},
    };
    for (const GapCase &c : cases) {
        AsmProgram program(ExecutableType::EXE_ELF_32_X86);
        // Each abs32 label at rva shares its index with a rel32 label at rva + 1, so both tables
        // have the same gaps.
        for (auto [rva, index] : c.labels) {
            program.findOrMakeAbs32Label(rva)->index = index;
            program.findOrMakeRel32Label(rva + 1)->index = index;
        }
        std::optional<EncodedProgram> encoded = encodeProgram(program);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(toVector(encoded->abs32Rvas()), c.rvas);
        Words rel = c.rvas;
        uint32_t previous = 0;
        // The expected rel32 table: a labelled index holds its rva + 1, and a gap repeats the
        // previous entry, starting from 0.
        for (std::size_t i = 0; i < rel.size(); ++i) {
            bool labelled = false;
            for (auto [rva, index] : c.labels)
                labelled |= std::size_t(index) == i;
            rel[i] = labelled ? c.rvas[i] + 1 : previous;
            previous = rel[i];
        }
        EXPECT_EQ(toVector(encoded->rel32Rvas()), rel);
    }
}

TEST(EncodedProgramTest, TrimmedArmLabelsLeaveFilledGaps)
{
    AsmProgram program(ExecutableType::ELF_32_ARM);
    const uint8_t branch[4] = {0x04, 0x00, 0x00, 0xea};
    // 0x100 and 0x300 are referenced six times, 0x200 once.
    for (uint32_t rva : {0x100u, 0x200u, 0x300u}) {
        // Emission order is six branches to 0x100, one to 0x200, then six to 0x300.
        for (int i = 0; i < (rva == 0x200 ? 1 : 6); ++i)
            ASSERT_TRUE(program.emitRel32Arm(0x30EA, program.findOrMakeRel32Label(rva), branch, 4));
    }
    // Indexes are given before trimming, so the surviving labels keep 0 and 2, and index 1 becomes
    // a gap holding 0x100.
    program.assignLabelIndexes();
    ASSERT_TRUE(program.TrimLabels());
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(toVector(encoded->rel32Rvas()), (Words{0x100, 0x100, 0x300}));
    // The trimmed branch is literal bytes now; the twelve others stay ops.
    EXPECT_EQ(encoded->ops().size(), 13u);
    EXPECT_EQ(toVector(encoded->copyBytes()), Bytes(branch, branch + 4));
    EXPECT_EQ(toVector(encoded->rel32Indexes()), (Words{0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2}));
}

TEST(EncodedProgramTest, EveryInstructionKindHasItsOperation)
{
    struct Case
    {
        ExecutableType kind;
        uint32_t peOp;
    };
    // The op of the PE table marker follows the program's kind as each row expects; every other op
    // is the same for all three kinds.
    for (const Case &c : {Case{ExecutableType::WIN_32_X86, OP_PE_RELOCS},
                          Case{ExecutableType::WIN_32_X64, OP_PE64_RELOCS},
                          Case{ExecutableType::EXE_ELF_32_X86, OP_PE64_RELOCS}}) {
        AsmProgram program(c.kind);
        const uint8_t armBytes[2] = {0x14, 0xd1};
        ASSERT_TRUE(program.emitOrigin(0x1000));
        ASSERT_TRUE(program.emitAbs32(program.findOrMakeAbs32Label(0x2000)));
        ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x3000)));
        // An ARM branch is encoded with its own op value, here 0x10D1, instead of a fixed op, and
        // it takes a rel32 index.
        ASSERT_TRUE(program.emitRel32Arm(0x10D1, program.findOrMakeRel32Label(0x10), armBytes, 2));
        ASSERT_TRUE(program.emitPeRelocs());
        ASSERT_TRUE(program.emitElfRelocs());
        ASSERT_TRUE(program.emitElfArmRelocs());
        program.assignLabelIndexes();
        std::optional<EncodedProgram> encoded = encodeProgram(program);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(toVector(encoded->ops()), (Words{OP_ORIGIN, OP_ABS32, OP_REL32, 0x10D1, c.peOp,
                                                   OP_ELF_RELOCS, OP_ELF_ARM_RELOCS}));
        EXPECT_EQ(toVector(encoded->origins()), Words{0x1000});
        EXPECT_EQ(toVector(encoded->abs32Indexes()), Words{0});
        // Labels are indexed in ascending rva, so the ARM target 0x10 takes 0 and the rel32 target
        // 0x3000 takes 1; the index column follows emission order.
        EXPECT_EQ(toVector(encoded->rel32Indexes()), (Words{1, 0}));
    }
}

TEST(EncodedProgramTest, UnknownInstructionKindIsReportedAndSkipped)
{
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    ASSERT_TRUE(program.emitOrigin(0x10));
    ASSERT_TRUE(program.emitByte(1));
    // Instruction 0 is the origin. Given a kind past the last one, it is logged and left out, and
    // only the byte's OP_COPY1 remains.
    const_cast<Insn &>(program.instruction(0)).kind = static_cast<InsnKind>(INSN_DATAREL32 + 1);
    LogCapture log;
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(log.messages, std::vector<std::string>{"REACHED UNREACHABLEUnknown Insn OP kind"});
    EXPECT_EQ(log.levels, std::vector<int>{LogLevel_ERROR});
    EXPECT_EQ(toVector(encoded->ops()), Words{OP_COPY1});
}

// The second ensemble format's pointers: 8 bytes each, and the relative
// table regenerated in place of its marker from every pointer, ascending by
// place. A first-format applier (and a package) knows neither operation.
TEST(EncodedProgramTest, PointersAndTheirTableOnlyInTheSecondFormat)
{
    AsmProgram program(ExecutableType::ELF_64_X64);
    const uint8_t head[2] = {0xAA, 0xBB};
    ASSERT_TRUE(program.emitBytes(head, 2));
    ASSERT_TRUE(program.emitElf64RelativeRelocs());
    ASSERT_TRUE(program.emitOrigin(0x3000));
    ASSERT_TRUE(program.emitAbs64(program.findOrMakeAbs32Label(0x1234)));
    ASSERT_TRUE(program.emitOrigin(0x2000));
    ASSERT_TRUE(program.emitAbs64(program.findOrMakeAbs32Label(0x10)));
    program.assignLabelIndexes();
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(toVector(encoded->ops()),
              (Words{OP_COPY, OP_ELF64_RELATIVE_RELOCS, OP_ORIGIN, OP_ABS64, OP_ORIGIN, OP_ABS64}));
    // The pointer to 0x1234 was emitted first but takes index 1, since 0x10 sorts below it.
    EXPECT_EQ(toVector(encoded->abs32Indexes()), (Words{1, 0}));

    ByteSink first;
    EXPECT_FALSE(assembleProgram(*encoded, &first, 1));
    ByteSink second;
    ASSERT_TRUE(assembleProgram(*encoded, &second, 2));
    const auto le64 = [](uint64_t v) {
        Bytes b;
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    };
    // The two literal bytes come first, then the table at the marker's place, although the
    // pointers it lists come later.
    Bytes expected{0xAA, 0xBB};
    // Entries go out ascending by place, 0x2000 before 0x3000, with three 8-byte fields each:
    // place, 8 and target.
    for (const auto &[place, target] :
         {std::pair<uint64_t, uint64_t>{0x2000, 0x10}, {0x3000, 0x1234}}) {
        for (uint64_t field : {place, uint64_t{8}, target}) {
            const Bytes b = le64(field);
            expected.insert(expected.end(), b.begin(), b.end());
        }
    }
    // After the table comes each pointer's 8-byte value, in emission order.
    for (uint64_t value : {uint64_t{0x1234}, uint64_t{0x10}}) {
        const Bytes b = le64(value);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sinkBytes(second), expected);
}

// The second format's .eh_frame fields count from the field itself, the
// header's table from the start of its section (the last origin), a branch
// displacement from the field's end; all share the rel32 labels. A field
// whose target lies below its base wraps modulo 2^32.
TEST(EncodedProgramTest, PcRelativeFieldsOnlyInTheSecondFormat)
{
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    ASSERT_TRUE(program.emitOrigin(0x1000));
    ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x1100)));
    // From here the last origin is 0x2000, the base that the data-relative field counts from.
    ASSERT_TRUE(program.emitOrigin(0x2000));
    ASSERT_TRUE(program.emitPcRel32(program.findOrMakeRel32Label(0x1100)));
    ASSERT_TRUE(program.emitPcRel32(program.findOrMakeRel32Label(0x2010)));
    ASSERT_TRUE(program.emitDataRel32(program.findOrMakeRel32Label(0x1100)));
    program.assignLabelIndexes();
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(toVector(encoded->ops()),
              (Words{OP_ORIGIN, OP_REL32, OP_ORIGIN, OP_PCREL32, OP_PCREL32, OP_DATAREL32}));
    // All three references to 0x1100 share index 0, and 0x2010 takes 1.
    EXPECT_EQ(toVector(encoded->rel32Indexes()), (Words{0, 0, 1, 0}));

    ByteSink first;
    EXPECT_FALSE(assembleProgram(*encoded, &first, 1));
    ByteSink second;
    ASSERT_TRUE(assembleProgram(*encoded, &second, 2));
    // 0x1100 - 0x1004; 0x1100 - 0x2000; 0x2010 - 0x2004; 0x1100 - 0x2000.
    EXPECT_EQ(sinkBytes(second), (Bytes{0xFC, 0x00, 0x00, 0x00, 0x00, 0xF1, 0xFF, 0xFF, 0x0C, 0x00,
                                        0x00, 0x00, 0x00, 0xF1, 0xFF, 0xFF}));
}

TEST(EncodedProgramTest, RelativeTableIsTheOnlyTableOfItsProgram)
{
    // Each pair puts the 64-bit relative table marker beside another table marker, in either
    // position: a second copy of itself, or a PE, ELF or ELF ARM one.
    const std::vector<std::vector<bool (AsmProgram::*)()>> markerOrders = {
        {&AsmProgram::emitElf64RelativeRelocs, &AsmProgram::emitElf64RelativeRelocs},
        {&AsmProgram::emitElf64RelativeRelocs, &AsmProgram::emitPeRelocs},
        {&AsmProgram::emitElfRelocs, &AsmProgram::emitElf64RelativeRelocs},
        {&AsmProgram::emitElf64RelativeRelocs, &AsmProgram::emitElfArmRelocs},
    };
    for (std::size_t i = 0; i < markerOrders.size(); ++i) {
        SCOPED_TRACE(i);
        AsmProgram program(ExecutableType::ELF_64_X64);
        for (const auto marker : markerOrders[i])
            ASSERT_TRUE((program.*marker)());
        program.assignLabelIndexes();
        std::optional<EncodedProgram> encoded = encodeProgram(program);
        ASSERT_TRUE(encoded);
        ByteSink out;
        // Encoding succeeds; only format 2 assembly refuses the second table.
        EXPECT_FALSE(assembleProgram(*encoded, &out, 2));
    }
}

TEST(EncodedProgramTest, LabelWithoutIndexFailsEncoding)
{
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    // assignLabelIndexes is never called, so the label has no index and encoding must fail.
    ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x10)));
    EXPECT_FALSE(encodeProgram(program));
}

// ------------------------------------------------------------- stored form

TEST(EncodedProgramTest, StoredFormMatchesTheLayout)
{
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    program.setImageBase(0x140000000ull);
    const uint8_t run[3] = {9, 8, 7};
    ASSERT_TRUE(program.emitOrigin(0x1000));
    ASSERT_TRUE(program.emitAbs32(program.findOrMakeAbs32Label(0x1234)));
    ASSERT_TRUE(program.emitAbs32(program.findOrMakeAbs32Label(0x10)));
    ASSERT_TRUE(program.emitBytes(run, 3));
    ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x2000)));
    ASSERT_TRUE(program.emitElfRelocs());
    program.assignLabelIndexes();
    std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);

    Columns expected;
    // Only the low 32 bits of 0x140000000 are stored.
    expected.imageBase = 0x40000000;
    // The rva tables are sorted, and abs32Ix gives each reference's index in emission order, so
    // 0x1234, emitted first, has index 1.
    expected.abs32Rvas = {0x10, 0x1234};
    expected.rel32Rvas = {0x2000};
    expected.ops = {OP_ORIGIN, OP_ABS32, OP_ABS32, OP_COPY, OP_REL32, OP_ELF_RELOCS};
    expected.origins = {0x1000};
    expected.copyCounts = {3};
    expected.copyBytes = {9, 8, 7};
    expected.abs32Ix = {1, 0};
    expected.rel32Ix = {0};
    EXPECT_EQ(written(*encoded), streamSet(storedStreams(expected)));

    // Absolute references are assembled with the stored low 32 bits.
    const Bytes stored = written(*encoded); // borrowed by the program read from it
    std::optional<EncodedProgram> read = readFrom(stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->imageBase(), 0x40000000u);
    ByteSink out;
    ASSERT_TRUE(assembleProgram(*read, &out));
    Bytes machine;
    le32(&machine, 0x40001234);
    le32(&machine, 0x40000010);
    machine.insert(machine.end(), {9, 8, 7});
    // The rel32 field starts at 0x100B (origin 0x1000 plus two 4-byte absolutes and three copied
    // bytes) and counts from its end.
    le32(&machine, 0x2000 - (0x100B + 4));
    // The ELF table at the marker holds a (place, 8) pair for each absolute field, at 0x1000 and
    // 0x1004.
    le32(&machine, 0x1000);
    le32(&machine, 8);
    le32(&machine, 0x1004);
    le32(&machine, 8);
    EXPECT_EQ(sinkBytes(out), machine);
}

TEST(EncodedProgramTest, RvaDeltasWrapModulo32Bits)
{
    Columns c;
    c.abs32Rvas = {0xFFFFFFF0, 0x10};
    const std::vector<Bytes> streams = storedStreams(c);
    // Count 2, then 0xFFFFFFF0 as five varint bytes, then 0x10 - 0xFFFFFFF0, which is 0x20 modulo
    // 2^32.
    EXPECT_EQ(streams[5], (Bytes{0x02, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x20}));
    const Bytes set = streamSet(streams); // borrowed by the program read from it
    std::optional<EncodedProgram> read = readFrom(set);
    ASSERT_TRUE(read);
    EXPECT_EQ(toVector(read->abs32Rvas()), c.abs32Rvas);
}

struct ReadCase
{
    const char *name;
    std::function<void(std::vector<Bytes> *)> change;
    bool readable;
};

TEST(EncodedProgramTest, ReadingChecksEveryStream)
{
    Columns c;
    c.imageBase = 0x400000;
    c.abs32Rvas = {0x10, 0x20};
    c.rel32Rvas = {0x30};
    c.ops = {OP_ORIGIN, OP_COPY, OP_ABS32, OP_REL32};
    c.origins = {0x1000};
    c.copyCounts = {2};
    c.copyBytes = {1, 2};
    c.abs32Ix = {1};
    c.rel32Ix = {0};
    // Streams 8 and 9 may be absent, but stream 8 must be empty, bytes in stream 9 are accepted,
    // and fewer than eight streams fail. A byte left over in stream 0, 4 or 7 fails. Popping
    // stream 0's last byte cuts the varint of 0x1000, which is 0x80 0x20, in half. FF FF FF FF 0F
    // is a count of 2^32 - 1. Stream 6's 0x80 promises a byte that is not there.
    const ReadCase cases[] = {
        {"as written", [](std::vector<Bytes> *) {}, true},
        {"stream 9 holds bytes",
         [](std::vector<Bytes> *s) {
             (*s)[9] = {1, 2, 3};
         },
         true},
        {"only nine streams", [](std::vector<Bytes> *s) { s->resize(9); }, true},
        {"stream 8 holds a byte", [](std::vector<Bytes> *s) { (*s)[8] = {0}; }, false},
        {"only eight streams", [](std::vector<Bytes> *s) { s->resize(8); }, true},
        {"only seven streams", [](std::vector<Bytes> *s) { s->resize(7); }, false},
        {"no streams", [](std::vector<Bytes> *s) { s->clear(); }, false},
        {"empty image base stream", [](std::vector<Bytes> *s) { (*s)[0].clear(); }, false},
        {"origins one short", [](std::vector<Bytes> *s) { (*s)[0].pop_back(); }, false},
        {"leftover byte in stream 0", [](std::vector<Bytes> *s) { (*s)[0].push_back(0); }, false},
        {"leftover byte in stream 4", [](std::vector<Bytes> *s) { (*s)[4].push_back(0); }, false},
        {"leftover byte in stream 7", [](std::vector<Bytes> *s) { (*s)[7].push_back(0); }, false},
        {"copy bytes count beyond the bytes",
         [](std::vector<Bytes> *s) {
             (*s)[2] = {0x03, 1, 2};
         },
         false},
        {"copy bytes count huge",
         [](std::vector<Bytes> *s) {
             (*s)[2] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
         },
         false},
        {"ops count huge",
         [](std::vector<Bytes> *s) { (*s)[1] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}; }, false},
        {"varint running into the end",
         [](std::vector<Bytes> *s) {
             (*s)[6] = {0x01, 0x80};
         },
         false},
    };
    for (const ReadCase &rc : cases) {
        std::vector<Bytes> streams = storedStreams(c);
        rc.change(&streams);
        EXPECT_EQ(bool(readFrom(streamSet(streams))), rc.readable) << rc.name;
    }
}

// ---------------------------------------------------------------- assembly

struct AssembleCase
{
    const char *name;
    Columns columns;
    std::optional<Bytes> expected; // nothing: assembly fails
};

std::ostream &operator<<(std::ostream &out, const AssembleCase &c)
{
    return out << c.name;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes words32(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values)
        le32(&out, v);
    return out;
}

std::vector<AssembleCase> assembleCases()
{
    std::vector<AssembleCase> cases;
    const auto add = [&](const char *name, Columns c, std::optional<Bytes> expected) {
        cases.push_back({name, std::move(c), std::move(expected)});
    };
    Columns c;

    c = {};
    c.ops = {OP_ORIGIN, OP_REL32};
    c.origins = {0x1000};
    c.rel32Rvas = {0x2000};
    c.rel32Ix = {0};
    // The field ends at 0x1004, so it holds 0x2000 - 0x1004 = 0xFFC.
    add("rel32 at 0x1000 to 0x2000", c, Bytes{0xFC, 0x0F, 0x00, 0x00});

    c = {};
    c.imageBase = 0x400000;
    // The table marker comes first, so the table leads the output although the references follow
    // it.
    c.ops = {OP_PE_RELOCS, OP_ORIGIN, OP_ABS32, OP_ABS32, OP_ORIGIN, OP_ABS32};
    c.origins = {0x1004, 0x3000};
    c.abs32Rvas = {0x500};
    c.abs32Ix = {0, 0, 0};
    // Each page gets its rva, a block size of 8 header bytes plus 2 per entry, then entries with
    // the type in the top four bits and the page offset below, so 0x3004 is type 3 at offset 4.
    // The single entry of page 0x3000 gets a zero entry after it, so that block too is 12 bytes.
    // Each absolute is then 0x400000 + 0x500.
    add("PE table in two blocks, the second padded", c,
        concat({words32({0x1000, 12}),
                {0x04, 0x30, 0x08, 0x30},
                words32({0x3000, 12}),
                {0x00, 0x30, 0x00, 0x00},
                words32({0x400500, 0x400500, 0x400500})}));

    c.ops[0] = OP_PE64_RELOCS;
    add("PE32+ table entries have type 10", c,
        concat({words32({0x1000, 12}),
                {0x04, 0xA0, 0x08, 0xA0},
                words32({0x3000, 12}),
                {0x00, 0xA0, 0x00, 0x00},
                words32({0x400500, 0x400500, 0x400500})}));

    c.ops = {OP_PE_RELOCS, OP_ORIGIN, OP_ABS32, OP_PE_RELOCS};
    c.origins = {0x1004};
    c.abs32Ix = {0};
    // A program holds at most one PE table, of either kind.
    add("two PE tables", c, std::nullopt);
    c.ops = {OP_PE_RELOCS, OP_ORIGIN, OP_ABS32, OP_PE64_RELOCS};
    add("PE and PE32+ tables", c, std::nullopt);

    c = {};
    c.ops = {OP_COPY1,  OP_ORIGIN, OP_ABS32,      OP_ORIGIN, OP_ABS32,
             OP_ORIGIN, OP_ABS32,  OP_ELF_RELOCS, OP_COPY1};
    c.origins = {0x3000, 0x1000, 0x2000};
    c.abs32Rvas = {0x77};
    c.abs32Ix = {0, 0, 0};
    c.copyBytes = {0xAA, 0xBB};
    // Image base 0 leaves each absolute as its rva. The table sits at the marker's place as a
    // (place, 8) pair per reference, and places 0x3000, 0x1000, 0x2000 go out as 0x1000, 0x3000,
    // 0x2000.
    add("ELF table sorts all but the last entry", c,
        concat({{0xAA},
                words32({0x77, 0x77, 0x77}),
                words32({0x1000, 8, 0x3000, 8, 0x2000, 8}),
                {0xBB}}));
    c.ops[7] = OP_ELF_ARM_RELOCS;
    add("ELF ARM table entries have type 23", c,
        concat({{0xAA},
                words32({0x77, 0x77, 0x77}),
                words32({0x1000, 23, 0x3000, 23, 0x2000, 23}),
                {0xBB}}));
    c.ops.push_back(OP_ELF_RELOCS);
    add("two ELF tables", c, std::nullopt);

    // A PE and an ELF marker in one program (no disassembler makes it, a
    // patch may): the PE table takes the first marker's place, the ELF table
    // follows everything.
    c = {};
    c.ops = {OP_COPY1, OP_ELF_RELOCS, OP_ORIGIN, OP_ABS32, OP_PE_RELOCS, OP_COPY1};
    c.origins = {0x2004};
    c.abs32Rvas = {0x77};
    c.abs32Ix = {0};
    c.copyBytes = {0xAA, 0xBB};
    add("PE and ELF tables", c,
        concat({{0xAA},
                words32({0x2000, 12}),
                {0x04, 0x30, 0x00, 0x00},
                words32({0x77}),
                {0xBB},
                words32({0x2004, 8})}));

    c = {};
    c.ops = {OP_ELF_RELOCS};
    // A table marker with no references writes nothing.
    add("ELF table without references", c, Bytes{});
    c.ops = {OP_PE_RELOCS};
    add("PE table without references", c, Bytes{});

    c = {};
    c.ops = {OP_ORIGIN, 0x30EA, OP_ORIGIN, 0x10D1, 0x201C};
    c.origins = {0x10098, 0x100b6};
    c.rel32Rvas = {0x100b0, 0x100e2, 0x100b4};
    c.rel32Ix = {0, 1, 2};
    // 04 00 00 EA at 0x10098 branches to 0x100b0, and 14 D1 at 0x100b6 branches to 0x100e2. The
    // Thumb B has no origin of its own and follows at 0x100b8, reaching 0x100b4.
    add("ARM, Thumb B<cond> and Thumb B", c, Bytes{0x04, 0x00, 0x00, 0xEA, 0x14, 0xD1, 0xFC, 0xE7});

    c = {};
    c.ops = {OP_ORIGIN, 0x44F7, OP_ORIGIN, 0x500B};
    c.origins = {0x100da, 0x100e2};
    c.rel32Rvas = {0x100b4, 0x10ca4};
    c.rel32Ix = {0, 1};
    // Each 32-bit Thumb-2 instruction goes out as two little-endian halfwords, first halfword
    // first, so 0xF2C0 then 0x85DF becomes C0 F2 DF 85.
    add("Thumb-2 at 2 mod 4, first halfword first", c,
        Bytes{0xFF, 0xF7, 0xEB, 0xFF, 0xC0, 0xF2, 0xDF, 0x85});

    c = {};
    c.ops = {OP_ORIGIN, OP_COPY1, OP_COPY, OP_REL32};
    c.origins = {0x10, 0x99};
    c.copyCounts = {2};
    c.copyBytes = {1, 2, 3};
    c.rel32Rvas = {0x17, 0x55};
    c.rel32Ix = {0};
    // The rel32 field sits at 0x13, after three copied bytes, and ends at its target 0x17, so it
    // holds 0. The origin 0x99 and the rva 0x55 are never used, which is allowed.
    add("unused origins and rvas may be left", c, Bytes{1, 2, 3, 0, 0, 0, 0});

    // Each failing case gets one origin, one copy count and one copy byte, and one index and one
    // rva of each kind. Its ops either need one more of some column or leave a count, byte or
    // index unused; unused origins and rvas are allowed, as above.
    const auto failing = [&](const char *name, Words ops, auto change) {
        Columns f;
        f.ops = std::move(ops);
        f.origins = {0};
        f.copyCounts = {1};
        f.copyBytes = {5};
        f.abs32Rvas = {1};
        f.rel32Rvas = {2};
        f.abs32Ix = {0};
        f.rel32Ix = {0};
        change(f);
        add(name, f, std::nullopt);
    };
    const auto none = [](Columns &) {};
    failing("origins run out", {OP_ORIGIN, OP_ORIGIN, OP_COPY, OP_ABS32, OP_REL32}, none);
    failing("copy counts run out", {OP_COPY, OP_COPY, OP_ABS32, OP_REL32}, none);
    failing("copy bytes run out", {OP_COPY1, OP_COPY1, OP_ABS32, OP_REL32},
            [](Columns &f) { f.copyCounts.clear(); });
    failing("copy count beyond the bytes", {OP_COPY, OP_ABS32, OP_REL32},
            [](Columns &f) { f.copyCounts = {2}; });
    failing("copy count of 2^32 - 1", {OP_COPY, OP_ABS32, OP_REL32},
            [](Columns &f) { f.copyCounts = {0xFFFFFFFF}; });
    failing("abs32 indexes run out", {OP_COPY, OP_ABS32, OP_ABS32, OP_REL32}, none);
    failing("rel32 indexes run out", {OP_COPY, OP_ABS32, OP_REL32, OP_REL32}, none);
    failing("ARM op with rel32 indexes run out", {OP_COPY, OP_ABS32, OP_REL32, 0x30EA}, none);
    failing("abs32 index past the rvas", {OP_COPY, OP_ABS32, OP_REL32},
            [](Columns &f) { f.abs32Ix = {1}; });
    failing("rel32 index past the rvas", {OP_COPY, OP_ABS32, OP_REL32},
            [](Columns &f) { f.rel32Ix = {1}; });
    failing("ARM index past the rvas", {OP_COPY, OP_ABS32, 0x30EA},
            [](Columns &f) { f.rel32Ix = {7}; });
    failing("copy count left over", {OP_COPY1, OP_ABS32, OP_REL32}, none);
    failing("copy byte left over", {OP_ABS32, OP_REL32}, [](Columns &f) { f.copyCounts.clear(); });
    failing("abs32 index left over", {OP_COPY, OP_REL32}, none);
    failing("rel32 index left over", {OP_COPY, OP_ABS32}, none);
    // Each of these values is neither a known op nor an accepted ARM op, and each fails the same
    // way.
    for (uint32_t unknown : {9u, 0xFFFu, 0x6000u, 0xF0EAu, 0x130EAu, 0xFFFFFFFFu}) {
        failing("unknown operation", {OP_COPY, OP_ABS32, unknown},
                [](Columns &f) { f.rel32Ix = {0}; });
    }
    return cases;
}

class Assembly : public testing::TestWithParam<AssembleCase>
{
};

TEST_P(Assembly, Table)
{
    const AssembleCase &c = GetParam();
    // Every row, failing ones included, must assemble or fail without a log message.
    LogCapture log;
    EXPECT_EQ(assembled(c.columns), c.expected);
    EXPECT_TRUE(log.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Assembly, testing::ValuesIn(assembleCases()),
                         [](const testing::TestParamInfo<AssembleCase> &param) {
                             return "case" + std::to_string(param.index);
                         });

// One PE page holds at most 4096 relocations.
TEST(EncodedProgramTest, PePageLimit)
{
    for (uint32_t entries : {4095u, 4096u, 4097u}) {
        Columns c;
        c.ops = {OP_PE_RELOCS, OP_ORIGIN};
        c.origins = {0x5000};
        c.abs32Rvas = {0};
        for (uint32_t i = 0; i < entries; ++i) {
            c.ops.push_back(OP_ORIGIN);
            // Places repeat every 1024 entries, so all of them stay in page 0x5000 and form one
            // block.
            c.origins.push_back(0x5000 + (i % 1024) * 4);
            c.ops.push_back(OP_ABS32);
            c.abs32Ix.push_back(0);
        }
        std::optional<Bytes> out = assembled(c);
        if (entries > 4096) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out) << entries;
        // An odd count gets one zero entry to make it even: 4095 entries make a block of 8 + 2 *
        // 4096 bytes, followed by 4 bytes per absolute.
        const uint32_t padded = entries + entries % 2;
        Bytes header = words32({0x5000, 8 + 2 * padded});
        EXPECT_EQ(Bytes(out->begin(), out->begin() + 8), header) << entries;
        EXPECT_EQ(out->size(), 8 + 2 * padded + 4 * entries) << entries;
    }
}

// ------------------------------------------------------------- round trips

// The machine code a program stands for, computed from its instructions
// directly: literal bytes, rel32 as target - (rva + 4), abs32 as label + image
// base, ARM branches as their own bytes (the programs below label each branch
// with its real target, so rebuilding them from op and label agrees). No tables.
Bytes machineCodeOf(AsmProgram &program)
{
    bool consistent = false;
    Bytes out = elftest::reassemble(program, &consistent);
    EXPECT_TRUE(consistent) << "no tables in these programs";
    return out;
}

struct ArmInstruction
{
    // type is an ARM_* kind and word the instruction, with the first halfword in the high half for
    // Thumb-2; rva is its place and target where it branches to.
    unsigned type;
    uint32_t word, rva, target;
};

// From arm-linux-gnueabihf-objdump (see armbranch_test.cpp).
const ArmInstruction kArm[] = {
    {ARM_B, 0xea000004, 0x10098, 0x100b0},         {ARM_THUMB_BCOND, 0xd114, 0x100b6, 0x100e2},
    {ARM_THUMB_B, 0xe7fc, 0x100b8, 0x100b4},       {ARM_THUMB2_BL, 0xf7ffefe8, 0x100de, 0x100b0},
    {ARM_THUMB2_BL, 0xf7f5fbe4, 0x1a8e8, 0x100b4}, {ARM_THUMB2_BCOND, 0xf2c085df, 0x100e2, 0x10ca4},
};

// Gives an instruction's bytes as it lies in memory: 16-bit Thumb kinds as one little-endian
// halfword, ARM B as a little-endian word, and Thumb-2 as its high halfword then its low, each
// little-endian.
Bytes armBytes(const ArmInstruction &a)
{
    if (a.type <= ARM_THUMB_B)
        return {uint8_t(a.word), uint8_t(a.word >> 8)};
    if (a.type == ARM_B)
        return words32({a.word});
    return {uint8_t(a.word >> 16), uint8_t(a.word >> 24), uint8_t(a.word), uint8_t(a.word >> 8)};
}

TEST(EncodedProgramTest, RandomProgramsSurviveEncodingWritingReadingAndAssembly)
{
    // A fixed seed keeps the 200 rounds the same on every run. Every third round is ARM, and odd
    // rounds use an image base above 32 bits.
    std::mt19937 random(13);
    for (int round = 0; round < 200; ++round) {
        const bool arm = round % 3 == 0;
        AsmProgram program(arm ? ExecutableType::ELF_32_ARM : ExecutableType::EXE_ELF_32_X86);
        program.setImageBase(round % 2 ? 0x140000000ull + round : 0);
        std::vector<Bytes> keep; // INSN_BYTES borrow their bytes
        // Reserved above the most runs a round can add (fewer than 300), so the vector never
        // reallocates while the program points into its elements.
        keep.reserve(4096);
        const int length = int(random() % 300);
        for (int i = 0; i < length; ++i) {
            // Case 6, ARM branches, exists only in ARM rounds.
            switch (random() % (arm ? 7 : 6)) {
            case 0:
                ASSERT_TRUE(program.emitOrigin(uint32_t(random())));
                break;
            case 1:
            case 2:
                ASSERT_TRUE(program.emitByte(uint8_t(random())));
                break;
            case 3: {
                keep.emplace_back(random() % 9);
                for (uint8_t &b : keep.back())
                    b = uint8_t(random());
                ASSERT_TRUE(program.emitBytes(keep.back().data(), keep.back().size()));
                break;
            }
            case 4:
                // Rel32 labels of ARM programs are trimmed by their count
                // whatever refers to them; only ARM branches use them there.
                if (arm)
                    break;
                ASSERT_TRUE(
                    program.emitRel32(program.findOrMakeRel32Label(uint32_t(random() % 50) * 16)));
                break;
            case 5:
                ASSERT_TRUE(program.emitAbs32(program.findOrMakeAbs32Label(uint32_t(random()))));
                break;
            case 6: {
                const ArmInstruction &a = kArm[random() % (sizeof kArm / sizeof kArm[0])];
                keep.push_back(armBytes(a));
                uint32_t relative = 0;
                uint16_t op = 0;
                // compressArm turns the word into an op and a displacement from its rva; the check
                // confirms that the displacement reaches the table's target.
                ASSERT_TRUE(compressArm(a.type, a.word, a.rva, &relative, &op));
                ASSERT_EQ(a.rva + relative, a.target);
                ASSERT_TRUE(program.emitOrigin(a.rva));
                ASSERT_TRUE(program.emitRel32Arm(op, program.findOrMakeRel32Label(a.target),
                                                 keep.back().data(), uint16_t(keep.back().size())));
                break;
            }
            }
        }
        program.assignLabelIndexes();
        // Trimming comes before the expected bytes are computed, so both sides see the same
        // program.
        ASSERT_TRUE(program.TrimLabels());
        const Bytes expected = machineCodeOf(program);
        std::optional<EncodedProgram> encoded = encodeProgram(program);
        ASSERT_TRUE(encoded);
        const Bytes stored = written(*encoded);
        std::optional<EncodedProgram> read = readFrom(stored);
        ASSERT_TRUE(read) << round;
        EXPECT_EQ(toVector(read->ops()), toVector(encoded->ops()));
        EXPECT_EQ(toVector(read->abs32Rvas()), toVector(encoded->abs32Rvas()));
        EXPECT_EQ(toVector(read->rel32Rvas()), toVector(encoded->rel32Rvas()));
        EXPECT_EQ(toVector(read->copyBytes()), toVector(encoded->copyBytes()));
        // Writing the read program, and encoding straight into a sink set, must both give the
        // stored bytes back.
        EXPECT_EQ(written(*read), stored);
        EXPECT_EQ(writtenFromProgram(program), stored);
        ByteSink out;
        ASSERT_TRUE(assembleProgram(*read, &out)) << round;
        // Assembling the read program must give the bytes computed directly from the instructions.
        EXPECT_EQ(sinkBytes(out), expected) << round;
    }
}

} // namespace
