// The package writer's reshaping of programs: whatever it turns into
// references or back into bytes, the program must assemble to the same bytes.
#include "enginetestbytes.h"
#include "qvpatch/base/bytesink.h"
#include "qvpatch/base/bytesinkset.h"
#include "qvpatch/base/bytesourceset.h"
#include "qvpatch/gen/programshaping.h"
#include "qvpatch/program/armbranch.h"
#include "qvpatch/program/asmprogram.h"
#include "qvpatch/program/encodedprogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace qvpatch;

namespace {

using enginetest::Bytes;

// 64 zero bytes with the given bytes written at an offset.
Bytes run(std::size_t at, const Bytes &bytes)
{
    Bytes result(64, 0);
    std::copy(bytes.begin(), bytes.end(), result.begin() + static_cast<std::ptrdiff_t>(at));
    return result;
}

struct ShapingCase
{
    std::string name;
    ExecutableType kind;
    uint32_t origin;
    Bytes bytes;
    std::size_t ripReferences;
};

class ProgramShapingTest : public ::testing::TestWithParam<ShapingCase>
{
};

Bytes assemble(const EncodedProgram &program)
{
    ByteSink out;
    EXPECT_TRUE(assembleProgram(program, &out));
    return Bytes(out.data(), out.data() + out.length());
}

// Shapes the program and assembles what was written, through the stored form.
Bytes shapeAndAssemble(const EncodedProgram &program, ExecutableType kind,
                       const ProgramShaping &shaping, ProgramShapingStatistics *statistics)
{
    ByteSinkSet streams;
    EXPECT_TRUE(writeShapedProgram(program, kind, shaping, &streams, statistics));
    ByteSink stored;
    EXPECT_TRUE(streams.serializeTo(&stored));
    ByteSourceSet readBack;
    EXPECT_TRUE(readBack.initFromBytes(stored.data(), stored.length()));
    const std::optional<EncodedProgram> read = readEncodedProgram(&readBack);
    EXPECT_TRUE(read);
    return read ? assemble(*read) : Bytes{};
}

TEST_P(ProgramShapingTest, FindsReferencesAndAssemblesTheSameBytes)
{
    const ShapingCase &c = GetParam();
    AsmProgram program(c.kind);
    ASSERT_TRUE(program.emitOrigin(c.origin));
    ASSERT_TRUE(program.emitBytes(c.bytes.data(), c.bytes.size()));
    program.assignLabelIndexes();
    const std::optional<EncodedProgram> encoded = encodeProgram(program);
    ASSERT_TRUE(encoded);

    ProgramShapingStatistics statistics;
    EXPECT_EQ(shapeAndAssemble(*encoded, c.kind, ProgramShaping{}, &statistics),
              assemble(*encoded));
    EXPECT_EQ(statistics.ripReferences, c.ripReferences);
}

// lea r8, [rip + 0x20] at offset 8 ends at 0x40100F: target 0x40102F.
const Bytes kLeaR8 = {0x4C, 0x8D, 0x05, 0x20, 0x00, 0x00, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramShapingTest,
    ::testing::Values(
        ShapingCase{"RipLeaInsideImage", ExecutableType::ELF_64_X64, 0x401000, run(8, kLeaR8), 1},
        ShapingCase{"RipMovzxInsideImage", ExecutableType::ELF_64_X64, 0x401000,
                    run(8, {0x0F, 0xB6, 0x05, 0x10, 0x00, 0x00, 0x00}), 1},
        ShapingCase{"RipTargetOutsideImage", ExecutableType::ELF_64_X64, 0x401000,
                    run(8, {0x4C, 0x8D, 0x05, 0x00, 0x00, 0x10, 0x00}), 0},
        // mov dword [rip + d], imm32: the displacement is not the last field.
        ShapingCase{"RipFollowedByImmediate", ExecutableType::ELF_64_X64, 0x401000,
                    run(8, {0xC7, 0x05, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), 0},
        ShapingCase{"RipFormsOnlyOnX64", ExecutableType::EXE_ELF_32_X86, 0x1000, run(8, kLeaR8),
                    0}),
    [](const ::testing::TestParamInfo<ShapingCase> &row) { return row.param.name; });

// References through rarely used labels become bytes; the rest keep their
// labels, and the assembly is unchanged either way.
TEST(ProgramShapingTrimTest, RarelyUsedLabelsBecomeBytes)
{
    const Bytes code(16, 0x90);
    const struct
    {
        uint32_t minimumUses;
        std::size_t trimmed;
    } rows[] = {{1, 0}, {2, 1}, {3, 3}, {4, 3}};
    for (const auto &row : rows) {
        AsmProgram program(ExecutableType::ELF_64_X64);
        ASSERT_TRUE(program.emitOrigin(0x1000));
        ASSERT_TRUE(program.emitBytes(code.data(), code.size()));
        ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x1000)));
        ASSERT_TRUE(program.emitBytes(code.data(), code.size()));
        ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x2000)));
        ASSERT_TRUE(program.emitRel32(program.findOrMakeRel32Label(0x2000)));
        program.assignLabelIndexes();
        const std::optional<EncodedProgram> encoded = encodeProgram(program);
        ASSERT_TRUE(encoded);
        ProgramShaping shaping;
        shaping.minimumUses = row.minimumUses;
        ProgramShapingStatistics statistics;
        EXPECT_EQ(shapeAndAssemble(*encoded, program.kind(), shaping, &statistics),
                  assemble(*encoded))
            << row.minimumUses;
        EXPECT_EQ(statistics.trimmedReferences, row.trimmed) << row.minimumUses;
    }
}

// Every ARM branch type, its label used once: trimmed to the branch's own
// bytes, which must be exactly what the compressed branch assembles to.
TEST(ProgramShapingTrimTest, ArmBranchesBecomeTheirOwnBytes)
{
    const struct
    {
        unsigned type;
        uint32_t word; // in the scanner's layout
        uint32_t rva;
    } rows[] = {{ARM_THUMB_BCOND, 0xD0FE, 0x10002},
                {ARM_THUMB_B, 0xE010, 0x10000},
                {ARM_B, 0xEB000010, 0x10000},
                {ARM_THUMB2_BL, 0xF000F810, 0x10002},
                {ARM_THUMB2_BCOND, 0xF0008010, 0x10000}};
    for (const auto &row : rows) {
        AsmProgram program(ExecutableType::ELF_32_ARM);
        uint32_t relativeTarget = 0;
        uint16_t op = 0;
        ASSERT_TRUE(compressArm(row.type, row.word, row.rva, &relativeTarget, &op));
        const uint8_t own[4] = {};
        ASSERT_TRUE(program.emitOrigin(row.rva));
        ASSERT_TRUE(program.emitRel32Arm(op, program.findOrMakeRel32Label(row.rva + relativeTarget),
                                         own, static_cast<uint16_t>(armBranchSize(row.type))));
        program.assignLabelIndexes();
        const std::optional<EncodedProgram> encoded = encodeProgram(program);
        ASSERT_TRUE(encoded);
        ProgramShapingStatistics statistics;
        EXPECT_EQ(shapeAndAssemble(*encoded, program.kind(), ProgramShaping{}, &statistics),
                  assemble(*encoded))
            << row.type;
        EXPECT_EQ(statistics.trimmedReferences, 1u) << row.type;
    }
}

} // namespace
