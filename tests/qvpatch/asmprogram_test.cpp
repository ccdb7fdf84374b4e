/*
 * Tests for AsmProgram, which holds an instruction list and two label tables (abs32 and rel32),
 * and for the small Disassembler base class. Labels come from findOrMake calls, which also count
 * references, and emit calls append instructions that point at them. assignLabelIndexes then
 * numbers each table by ascending RVA. For ARM programs, TrimLabels turns branches to rarely used
 * labels back into plain bytes. Indexes are assigned before trimming, and trimming leaves their
 * gaps in place. The last tests check byte-run merging, executable type names, and the
 * header-check state of a minimal Disassembler subclass.
 */
#include "qvpatch/disasm/disassembler.h"
#include "qvpatch/program/asmprogram.h"

#include "logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

// Returns the index of each RVA's label, or -2 where the table has no label, so a missing label
// can't be mistaken for the unassigned index -1.
std::vector<int32_t> indexesOf(AsmLabelTable &table, const std::vector<uint32_t> &rvas)
{
    std::vector<int32_t> indexes;
    for (uint32_t rva : rvas)
        indexes.push_back(table.find(rva) ? table.find(rva)->index : -2);
    return indexes;
}

TEST(AsmProgramTest, ReferencesToOneAddressShareOneLabel)
{
    // Each findOrMake call adds one to count, and index stays -1 until assignLabelIndexes runs;
    // the rel32 label is not visible through the abs32 table.
    AsmProgram program(ExecutableType::ELF_64_X64);
    AsmLabel *first = program.findOrMakeRel32Label(0x4010);
    AsmLabel *second = program.findOrMakeRel32Label(0x4010);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(first->index, -1);
    EXPECT_EQ(program.rel32Labels().size(), 1u);
    EXPECT_EQ(program.abs32Labels().size(), 0u);
    EXPECT_EQ(program.abs32Labels().find(0x4010), nullptr);
}

TEST(AsmProgramTest, IndexesFollowAscendingRvaInEachTable)
{
    // Labels are created in the order 0x3000, 0x1000, 0x2000, yet they get 2, 0, 1, so numbering
    // follows RVA rather than insertion, and the rel32 table starts again at 0.
    AsmProgram program(ExecutableType::EXE_ELF_32_X86);
    for (uint32_t rva : {0x3000u, 0x1000u, 0x2000u})
        ASSERT_TRUE(program.emitAbs32(program.findOrMakeAbs32Label(rva)));
    for (uint32_t rva : {0x9000u, 0x500u})
        ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(rva)));
    LogCapture log;
    program.assignLabelIndexes();
    EXPECT_EQ(indexesOf(program.abs32Labels(), {0x3000, 0x1000, 0x2000}),
              (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(indexesOf(program.rel32Labels(), {0x9000, 0x500}), (std::vector<int32_t>{1, 0}));
    EXPECT_TRUE(log.messages.empty());
    // The reference instructions point at the labels that got the numbers.
    EXPECT_EQ(program.instruction(0).kind, INSN_ABS32);
    // Instruction 0 is the abs32 for 0x3000 (index 2); instruction 4 is the second rel32, for
    // 0x500 (index 0).
    EXPECT_EQ(program.instruction(0).label->index, 2);
    EXPECT_EQ(program.instruction(4).label->index, 0);
}

TEST(AsmProgramTest, RenumberingLogsOncePerLabelAndStillNumbers)
{
    AsmProgram program(ExecutableType::WIN_32_X86);
    program.findOrMakeAbs32Label(0x20);
    program.findOrMakeRel32Label(0x10);
    program.findOrMakeRel32Label(0x30);
    program.assignLabelIndexes();
    // Numbering again after this insertion moves 0x30 from index 1 to 2; the three logged errors
    // match the three labels that already held an index, and the numbers still come out in RVA
    // order.
    program.findOrMakeRel32Label(0x20); // a newcomer between the two
    LogCapture log;
    program.assignLabelIndexes();
    EXPECT_EQ(log.messages, (std::vector<std::string>(3, "REACHED UNREACHABLE")));
    EXPECT_EQ(log.levels, (std::vector<int>(3, LogLevel_ERROR)));
    EXPECT_EQ(indexesOf(program.rel32Labels(), {0x10, 0x20, 0x30}),
              (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(program.abs32Labels().find(0x20)->index, 0);
}

// An ARM program whose rel32 labels are referenced `references` times each
// through INSN_REL32_ARM, with distinct instruction bytes per reference.
struct TrimCase
{
    // Used as the test name suffix.
    const char *name;
    ExecutableType kind;
    // How many INSN_REL32_ARM instructions reference the label at 0x9000.
    int references;
    bool labelKept;
    // The exact messages TrimLabels must log.
    std::vector<std::string> logged;
};

class TrimLabelsTest : public testing::TestWithParam<TrimCase>
{
};

TEST_P(TrimLabelsTest, KeepsOnlyLabelsReferencedMoreThanFiveTimesInArm)
{
    const TrimCase &c = GetParam();
    // Eight bytes, so each four-byte window code + i % 4 stays inside the array and each reference
    // gets its own pointer.
    static const uint8_t code[] = {0x00, 0xF0, 0x00, 0xF8, 0xFE, 0xE7, 0x10, 0x20};
    AsmProgram program(c.kind);
    // Instruction 0 is the origin, so reference i lands at instruction 1 + 2i and its following
    // byte at 2 + 2i.
    ASSERT_TRUE(program.emitOrigin(0x8000));
    for (int i = 0; i < c.references; ++i) {
        ASSERT_TRUE(program.emitRel32Arm(0x4000 + i, program.findOrMakeRel32Label(0x9000),
                                         code + i % 4, 4));
        ASSERT_TRUE(program.emitByte(0x55));
    }
    // A label referenced often enough everywhere: its branch always stays.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(program.emitRel32Arm(0x2001, program.findOrMakeRel32Label(0xA000), code, 2));
    // 0x9000 gets index 0 and 0xA000 index 1; the later check that 0xA000 keeps 1 after 0x9000 is
    // dropped shows trimming never renumbers.
    program.assignLabelIndexes();
    const std::size_t count = program.instructionCount();

    LogCapture log;
    // Trimmed branches become INSN_BYTES in place, with the same bytes pointer and length, which
    // is why the instruction count must not change.
    ASSERT_TRUE(program.TrimLabels());
    EXPECT_EQ(log.messages, c.logged);
    ASSERT_EQ(program.instructionCount(), count);
    EXPECT_EQ(program.rel32Labels().find(0x9000) != nullptr, c.labelKept);
    ASSERT_NE(program.rel32Labels().find(0xA000), nullptr);
    EXPECT_EQ(program.rel32Labels().find(0xA000)->index, 1); // indexes keep their gaps
    EXPECT_EQ(program.rel32Labels().size(), c.labelKept ? 2u : 1u);

    for (int i = 0; i < c.references; ++i) {
        const Insn &insn = program.instruction(1 + 2 * i);
        if (c.labelKept) {
            EXPECT_EQ(insn.kind, INSN_REL32_ARM);
            EXPECT_EQ(insn.armOp, 0x4000 + i);
            EXPECT_EQ(insn.label->rva, 0x9000u);
        } else {
            EXPECT_EQ(insn.kind, INSN_BYTES);
        }
        EXPECT_EQ(insn.bytes, code + i % 4);
        EXPECT_EQ(insn.length, 4u);
        EXPECT_EQ(program.instruction(2 + 2 * i).kind, INSN_BYTE);
    }
    EXPECT_EQ(program.instruction(count - 1).kind, INSN_REL32_ARM);
}

// ARM programs log the threshold once, whether or not any label is dropped; other types log
// nothing.
const std::vector<std::string> kTrimLogged = {"TrimLabels: threshold 5"};

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimLabelsTest,
    testing::Values(TrimCase{"ArmOnce", ExecutableType::ELF_32_ARM, 1, false, kTrimLogged},
                    TrimCase{"ArmFive", ExecutableType::ELF_32_ARM, 5, false, kTrimLogged},
                    TrimCase{"ArmSix", ExecutableType::ELF_32_ARM, 6, true, kTrimLogged},
                    TrimCase{"Win32X86Once", ExecutableType::WIN_32_X86, 1, true, {}},
                    TrimCase{"Elf64Five", ExecutableType::ELF_64_X64, 5, true, {}}),
    [](const testing::TestParamInfo<TrimCase> &row) { return row.param.name; });

TEST(AsmProgramTest, TrimmingAnArmBranchWithoutBytesFails)
{
    AsmProgram program(ExecutableType::ELF_32_ARM);
    static const uint8_t code[] = {0xFE, 0xE7};
    ASSERT_TRUE(program.emitRel32Arm(0x2001, program.findOrMakeRel32Label(0x100), code, 2));
    // A zero-length reference to a label that is referenced only twice has no bytes to fall back
    // to, so trimming fails after the threshold line and logs one error.
    ASSERT_TRUE(program.emitRel32Arm(0x2001, program.findOrMakeRel32Label(0x100), code, 0));
    LogCapture log;
    EXPECT_FALSE(program.TrimLabels());
    ASSERT_EQ(log.levels.size(), 2u);
    EXPECT_EQ(log.levels.back(), LogLevel_ERROR);
}

TEST(AsmProgramTest, TrimmingOtherKindsChangesNothingAndLogsNothing)
{
    AsmProgram program(ExecutableType::WIN_32_X86);
    static const uint8_t code[] = {0xFE, 0xE7};
    // The same zero-length branch is left alone when the executable is not ARM, and TrimLabels
    // still succeeds.
    ASSERT_TRUE(program.emitRel32Arm(0x2001, program.findOrMakeRel32Label(0x100), code, 0));
    LogCapture log;
    EXPECT_TRUE(program.TrimLabels());
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(program.instruction(0).kind, INSN_REL32_ARM);
    EXPECT_EQ(program.rel32Labels().size(), 1u);
}

TEST(AsmProgramTest, ByteInstructionsKeepTheirValues)
{
    AsmProgram program(ExecutableType::MACHO_X64);
    // Single bytes are never merged, so repeated values and zero each keep their own instruction.
    for (int value : {7, 200, 7, 0})
        ASSERT_TRUE(program.emitByte(static_cast<uint8_t>(value)));
    ASSERT_EQ(program.instructionCount(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(program.instruction(i).kind, INSN_BYTE);
    EXPECT_EQ(program.instruction(0).byteValue, 7);
    EXPECT_EQ(program.instruction(1).byteValue, 200);
    EXPECT_EQ(program.instruction(2).byteValue, 7);
    EXPECT_EQ(program.instruction(3).byteValue, 0);
}

// Runs that continue one another become one instruction; anything between
// them, or a gap in memory, starts a new run. The bytes stay borrowed.
TEST(AsmProgramTest, ContiguousByteRunsMerge)
{
    static const uint8_t bytes[16] = {};
    AsmProgram program(ExecutableType::WIN_32_X86);
    // The runs 0..2, 2..3 and 3..7 each start where the previous one ended, so together they form
    // one 7-byte instruction.
    ASSERT_TRUE(program.emitBytes(bytes, 2));
    ASSERT_TRUE(program.emitBytes(bytes + 2, 1));
    ASSERT_TRUE(program.emitBytes(bytes + 3, 4));
    ASSERT_TRUE(program.emitBytes(bytes + 8, 2)); // not where the run ends
    ASSERT_TRUE(program.emitOrigin(0x100));
    ASSERT_TRUE(program.emitBytes(bytes + 10, 1)); // after another instruction
    ASSERT_TRUE(program.emitBytes(bytes + 11, 5));
    ASSERT_EQ(program.instructionCount(), 4u);
    EXPECT_EQ(program.instruction(0).bytes, bytes);
    EXPECT_EQ(program.instruction(0).length, 7u);
    EXPECT_EQ(program.instruction(1).bytes, bytes + 8);
    EXPECT_EQ(program.instruction(1).length, 2u);
    EXPECT_EQ(program.instruction(2).kind, INSN_ORIGIN);
    EXPECT_EQ(program.instruction(3).bytes, bytes + 10);
    EXPECT_EQ(program.instruction(3).length, 6u);

    // Empty runs are never merged: the encoding gives them an operation.
    ASSERT_TRUE(program.emitBytes(bytes + 16, 0));
    ASSERT_TRUE(program.emitBytes(bytes + 16, 0));
    EXPECT_EQ(program.instructionCount(), 6u);
}

TEST(AsmProgramTest, EveryEmitRecordsItsKindAndOperands)
{
    static const uint8_t bytes[] = {1, 2, 3};
    AsmProgram program(ExecutableType::ELF_32_ARM);
    AsmLabel *abs = program.findOrMakeAbs32Label(0x10);
    AsmLabel *rel = program.findOrMakeRel32Label(0x20);
    ASSERT_TRUE(program.emitOrigin(0x1234));
    ASSERT_TRUE(program.emitBytes(bytes, 3));
    ASSERT_TRUE(program.emitRel32(rel));
    ASSERT_TRUE(program.emitAbs32(abs));
    ASSERT_TRUE(program.emitRel32Arm(0x3EB, rel, bytes, 4));
    ASSERT_TRUE(program.emitPeRelocs());
    ASSERT_TRUE(program.emitElfRelocs());
    ASSERT_TRUE(program.emitElfArmRelocs());
    EXPECT_FALSE(program.emitRel32(nullptr)); // a lookup that ran out of memory
    ASSERT_EQ(program.instructionCount(), 8u);
    const std::vector<InsnKind> kinds = {
        INSN_ORIGIN,    INSN_BYTES,          INSN_REL32,           INSN_ABS32,
        INSN_REL32_ARM, INSN_MAKE_PE_RELOCS, INSN_MAKE_ELF_RELOCS, INSN_MAKE_ELF_ARM_RELOCS};
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(program.instruction(i).kind, kinds[i]) << i;
    EXPECT_EQ(program.instruction(0).rva, 0x1234u);
    EXPECT_EQ(program.instruction(1).bytes, bytes);
    EXPECT_EQ(program.instruction(1).length, 3u);
    EXPECT_EQ(program.instruction(2).label, rel);
    EXPECT_EQ(program.instruction(3).label, abs);
    EXPECT_EQ(program.instruction(4).armOp, 0x3EB);
    EXPECT_EQ(program.instruction(4).length, 4u);
}

// Many labels in scan order, checked against std::map: lookups stay right
// through the table's growth and the order is ascending.
TEST(AsmProgramTest, ManyLabelsKeepCountsAndAscendingOrder)
{
    AsmProgram program(ExecutableType::ELF_64_X64);
    std::map<uint32_t, int32_t> expected;
    // A fixed seed makes the sequence and any failure repeatable.
    std::mt19937 random(13);
    for (int i = 0; i < 200000; ++i) {
        // Clustered like real targets: steps of 16 in a few ranges.
        const uint32_t rva = (random() % 4) * 0x100000 + (random() % 20000) * 16;
        AsmLabel *label = program.findOrMakeRel32Label(rva);
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(program.emitRel32(label));
        ++expected[rva];
    }
    program.assignLabelIndexes();
    // ascending() is expected to list exactly the map's keys in the same order, with each label's
    // index equal to its position.
    const GrowableArray<AsmLabel *> &labels = program.rel32Labels().ascending();
    ASSERT_EQ(labels.size(), expected.size());
    int32_t index = 0;
    for (const auto &[rva, count] : expected) {
        const AsmLabel *label = labels[static_cast<std::size_t>(index)];
        ASSERT_EQ(label->rva, rva);
        ASSERT_EQ(label->count, count);
        ASSERT_EQ(label->index, index);
        ASSERT_EQ(program.rel32Labels().find(rva), label);
        ++index;
    }
    EXPECT_EQ(program.instructionCount(), 200000u);
}

struct TypeNameCase
{
    uint32_t value;
    const char *name;
};

class ExecutableTypeNameTest : public testing::TestWithParam<TypeNameCase>
{
};

TEST_P(ExecutableTypeNameTest, NamesStoredValues)
{
    // Only the values 1 to 7 have names; 0, 8 and the largest 32-bit value all give UNKNOWN.
    EXPECT_STREQ(executableTypeName(GetParam().value), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ExecutableTypeNameTest,
    testing::Values(TypeNameCase{0, "UNKNOWN"}, TypeNameCase{1, "WIN_32_X86"},
                    TypeNameCase{2, "EXE_ELF_32_X86"}, TypeNameCase{3, "ELF_32_ARM"},
                    TypeNameCase{4, "WIN_32_X64"}, TypeNameCase{5, "ELF_64_X64"},
                    TypeNameCase{6, "MACHO_X86"}, TypeNameCase{7, "MACHO_X64"},
                    TypeNameCase{8, "UNKNOWN"}, TypeNameCase{0xFFFFFFFFu, "UNKNOWN"}));

class TestDisassembler : public Disassembler
{
public:
    using Disassembler::Disassembler;
    // Shortens the input to at most four bytes, then rejects anything shorter than four, so a
    // 6-byte buffer is accepted as 4 bytes and a 3-byte buffer is rejected.
    bool checkHeader() override
    {
        reduceLength(4);
        return length() < 4 ? rejectHeader("Too small") : acceptHeader();
    }
    // Builds nothing; it only reports whether checkHeader accepted, which lets the test see that
    // state before and after the check.
    bool buildProgram(AsmProgram *) override { return headerAccepted(); }
};

TEST(DisassemblerTest, ReasonAndLengthFollowTheHeaderCheck)
{
    static const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    TestDisassembler accepted(bytes, sizeof bytes);
    // Before any check the reason is "uninitialized", the kind is UNKNOWN, and building fails.
    EXPECT_STREQ(accepted.failureReason(), "uninitialized");
    EXPECT_EQ(accepted.kind(), ExecutableType::UNKNOWN);
    EXPECT_FALSE(accepted.buildProgram(nullptr));
    ASSERT_TRUE(accepted.checkHeader());
    EXPECT_STREQ(accepted.failureReason(), "");
    EXPECT_EQ(accepted.length(), 4u);
    EXPECT_EQ(accepted.end(), bytes + 4);
    EXPECT_FALSE(accepted.reader().read8(4)); // nothing past the reduced length

    TestDisassembler rejected(bytes, 3);
    EXPECT_FALSE(rejected.checkHeader());
    EXPECT_STREQ(rejected.failureReason(), "Too small");
    EXPECT_EQ(rejected.length(), 3u); // reduction never grows the element
}

TEST(DisassemblerTest, DetectionAcceptsNothingWithoutDisassemblers)
{
    static const uint8_t elf[64] = {0x7F, 'E', 'L', 'F'};
    // Neither a buffer starting with the ELF magic bytes nor an empty null buffer yields a
    // disassembler in this test binary.
    EXPECT_EQ(detectDisassembler(elf, sizeof elf), nullptr);
    EXPECT_EQ(detectDisassembler(nullptr, 0), nullptr);
}

} // namespace
