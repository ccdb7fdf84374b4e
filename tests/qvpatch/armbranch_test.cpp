#include "qvpatch/program/armbranch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

using namespace qvpatch;

namespace {

struct Branch
{
    unsigned type;
    uint32_t word; // Thumb-2: first halfword in the high half
    uint32_t rva;
    uint32_t target; // where the instruction branches to
    const char *text;
};

std::ostream &operator<<(std::ostream &out, const Branch &b)
{
    return out << b.text << " at 0x" << std::hex << b.rva;
}

// Rows from arm-linux-gnueabihf-objdump -d of a small program assembled with
// arm-linux-gnueabihf-gcc (ARM and Thumb code, Thumb-2 instructions at
// addresses that are 2 modulo 4 included), plus instructions encoded by hand
// from the ARM architecture manual and decoded by the same objdump.
const Branch kBranches[] = {
    {ARM_B, 0xea000004, 0x10098, 0x100b0, "b"},
    {ARM_B, 0xeb000003, 0x1009c, 0x100b0, "bl"},
    {ARM_B, 0xfa000003, 0x100a0, 0x100b4, "blx to Thumb"},
    {ARM_B, 0x0afffffb, 0x100a4, 0x10098, "beq backwards"},
    {ARM_B, 0x1b000000, 0x100a8, 0x100b0, "blne"},
    {ARM_B, 0xebfffff9, 0x100ac, 0x10098, "bl backwards"},
    {ARM_B, 0xea800000, 0x2001c, 0xfe020024, "b, farthest back (hand)"},
    {ARM_B, 0x3a7fffff, 0x20020, 0x2020024, "bcc, farthest ahead (hand)"},
    {ARM_THUMB_BCOND, 0xd0fe, 0x100b4, 0x100b4, "beq.n to itself"},
    {ARM_THUMB_BCOND, 0xd114, 0x100b6, 0x100e2, "bne.n"},
    {ARM_THUMB_B, 0xe7fc, 0x100b8, 0x100b4, "b.n backwards"},
    {ARM_THUMB2_BL, 0xf000fdf2, 0x100bc, 0x10ca4, "bl"},
    {ARM_THUMB2_BL, 0xf7ffeff6, 0x100c0, 0x100b0, "blx to ARM"},
    {ARM_THUMB2_BL, 0xf7fffff6, 0x100c4, 0x100b4, "bl backwards"},
    {ARM_THUMB2_BL, 0xf7ffefe6, 0x100c8, 0x10098, "blx to ARM backwards"},
    {ARM_THUMB2_BL, 0xf000bdea, 0x100cc, 0x10ca4, "b.w"},
    {ARM_THUMB2_BL, 0xf7ffffeb, 0x100da, 0x100b4, "bl at 2 mod 4"},
    {ARM_THUMB2_BL, 0xf7ffefe8, 0x100de, 0x100b0, "blx at 2 mod 4"},
    {ARM_THUMB2_BL, 0xf7ffbfe5, 0x100e6, 0x100b4, "b.w at 2 mod 4"},
    {ARM_THUMB2_BL, 0xf7f5fbe4, 0x1a8e8, 0x100b4, "bl far back"},
    {ARM_THUMB2_BL, 0xf7f5ebd4, 0x1a8ee, 0x10098, "blx far back at 2 mod 4"},
    {ARM_THUMB2_BL, 0xf7f5bbdf, 0x1a8f2, 0x100b4, "b.w far back at 2 mod 4"},
    {ARM_THUMB2_BL, 0xf000f000, 0x20000, 0x420004, "bl, I2 set (hand)"},
    {ARM_THUMB2_BL, 0xf400d000, 0x20004, 0xff020008, "bl, farthest back (hand)"},
    {ARM_THUMB2_BL, 0xf000e800, 0x20016, 0x20018, "blx at 2 mod 4, offset 0 (hand)"},
    {ARM_THUMB2_BCOND, 0xf00085e8, 0x100d0, 0x10ca4, "beq.w"},
    {ARM_THUMB2_BCOND, 0xf73fafee, 0x100d4, 0x100b4, "bgt.w backwards"},
    {ARM_THUMB2_BCOND, 0xf2c085df, 0x100e2, 0x10ca4, "blt.w at 2 mod 4"},
    {ARM_THUMB2_BCOND, 0xf000a800, 0x2000c, 0xe0010, "beq.w, J1 and J2 set (hand)"},
    {ARM_THUMB2_BCOND, 0xf43faffe, 0x20010, 0x20010, "beq.w to itself (hand)"},
};

class ArmBranchTest : public testing::TestWithParam<Branch>
{
};

TEST_P(ArmBranchTest, CompressionFindsTheTargetAndDecompressionGivesTheInstructionBack)
{
    const Branch &b = GetParam();
    uint32_t relative = 0;
    uint16_t op = 0;
    ASSERT_TRUE(compressArm(b.type, b.word, b.rva, &relative, &op));
    EXPECT_EQ(b.rva + relative, b.target);
    EXPECT_EQ(op >> 12, b.type + 1);
    uint32_t word = 0;
    ASSERT_TRUE(decompressArm(op, relative, &word));
    EXPECT_EQ(word, b.word);
}

// The same instruction moved to another target: decompressing with a new
// displacement and compressing again gives that displacement and the same op.
TEST_P(ArmBranchTest, BranchesRetargetToAnyReachableDisplacement)
{
    const Branch &b = GetParam();
    uint32_t relative = 0;
    uint16_t op = 0;
    ASSERT_TRUE(compressArm(b.type, b.word, b.rva, &relative, &op));
    // Offsets each form reaches, in units of its alignment, and its fixed part.
    static const struct
    {
        int32_t lowest, highest, unit;
    } kRange[] = {{-256, 254, 2},
                  {-2048, 2046, 2},
                  {-(1 << 25), (1 << 25) - 4, 4},
                  {-(1 << 24), (1 << 24) - 2, 2},
                  {-(1 << 20), (1 << 20) - 2, 2}};
    const auto &range = kRange[b.type];
    // The part of the displacement the pipeline adds: 8 for ARM, 4 for Thumb,
    // and for a BLX at 2 modulo 4 the 2 its op carries.
    const uint32_t prefetch = b.type == ARM_B           ? 8u
                              : b.type == ARM_THUMB2_BL ? (op >> 8) & 0xFu
                                                        : 4u;
    for (int32_t offset : {range.lowest, range.lowest + range.unit, -range.unit, 0, range.unit,
                           range.highest - range.unit, range.highest}) {
        const uint32_t displacement = static_cast<uint32_t>(offset) + prefetch;
        uint32_t word = 0;
        ASSERT_TRUE(decompressArm(op, displacement, &word));
        uint32_t again = 0;
        uint16_t opAgain = 0;
        ASSERT_TRUE(compressArm(b.type, word, b.rva, &again, &opAgain));
        EXPECT_EQ(again, displacement) << "offset " << offset;
        EXPECT_EQ(opAgain, op) << "offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(RealInstructions, ArmBranchTest, testing::ValuesIn(kBranches));

TEST(ArmBranch, SizesByType)
{
    EXPECT_EQ(armBranchSize(ARM_THUMB_BCOND), 2u);
    EXPECT_EQ(armBranchSize(ARM_THUMB_B), 2u);
    EXPECT_EQ(armBranchSize(ARM_B), 4u);
    EXPECT_EQ(armBranchSize(ARM_THUMB2_BL), 4u);
    EXPECT_EQ(armBranchSize(ARM_THUMB2_BCOND), 4u);
    EXPECT_EQ(armBranchSize(5), 0u);
}

TEST(ArmBranch, UnknownTypesAndOpsFail)
{
    uint32_t relative = 0;
    uint16_t op = 0;
    EXPECT_FALSE(compressArm(5, 0xea000000, 0, &relative, &op));
    uint32_t word = 0;
    for (uint16_t unknown : {0x0000, 0x0FFF, 0x6000, 0xF123})
        EXPECT_FALSE(decompressArm(unknown, 0, &word)) << unknown;
}

// The stored rule puts J1 at offset bit 19 and J2 at bit 18 of a conditional
// Thumb-2 branch, the other way round from the architecture. Labels of such
// branches reaching 256 KiB or more therefore name another address than the
// branch's target; the instruction still comes back exactly, and the rule
// stays because the labels are part of the stored form.
TEST(ArmBranch, ConditionalThumb2LabelsFollowTheStoredBitOrder)
{
    uint32_t relative = 0;
    uint16_t op = 0;
    // objdump: f000 a000 at 0x20008 is beq.w 0x6000c (J1 set).
    ASSERT_TRUE(compressArm(ARM_THUMB2_BCOND, 0xf000a000, 0x20008, &relative, &op));
    EXPECT_EQ(relative, 0x80004u);
    uint32_t word = 0;
    ASSERT_TRUE(decompressArm(op, relative, &word));
    EXPECT_EQ(word, 0xf000a000u);
}

} // namespace
