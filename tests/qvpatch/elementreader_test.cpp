/*
 * Checks a bounds-checked little-endian reader over a fixed eight-byte buffer. One table covers
 * which (offset, length) ranges it accepts, including ranges whose end wraps past 2^64, and checks
 * that pointer and slice agree with contains. A second table checks that each fixed-width read
 * returns a value only when all its bytes lie inside. The last tests check that prefix never grows
 * the reader, that a slice counts offsets from its own start, and that a default reader holds only
 * the empty range at 0.
 */
#include "qvpatch/base/elementreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using namespace qvpatch;

namespace {

// Eight bytes whose little-endian reads are easy to tell apart.
constexpr uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0xF5, 0xF6, 0xF7, 0xF8};
// Largest 64-bit value: an offset near it plus a length wraps past zero, so the rows that use it
// are refused only if containment is not judged by the wrapped sum alone.
constexpr uint64_t kMax = UINT64_MAX;

struct RangeCase
{
    uint64_t offset;
    uint64_t length;
    bool contained;
};

class ElementReaderRangeTest : public testing::TestWithParam<RangeCase>
{
};

TEST_P(ElementReaderRangeTest, ContainsOnlyRangesInsideWithoutOverflow)
{
    const RangeCase &c = GetParam();
    const ElementReader reader(kBytes, sizeof kBytes);
    EXPECT_EQ(reader.contains(c.offset, c.length), c.contained);
    EXPECT_EQ(reader.pointer(c.offset, c.length), c.contained ? kBytes + c.offset : nullptr);
    const std::optional<ElementReader> slice = reader.slice(c.offset, c.length);
    ASSERT_EQ(slice.has_value(), c.contained);
    if (slice) {
        EXPECT_EQ(slice->data(), kBytes + c.offset);
        EXPECT_EQ(slice->length(), c.length);
    }
}

// {8, 0} is the empty range at the very end and is accepted, while {9, 0} starts past the end and
// is refused although empty; {2, kMax - 1} sums to 2^64, which wraps to 0.
INSTANTIATE_TEST_SUITE_P(Ranges, ElementReaderRangeTest,
                         testing::Values(RangeCase{0, 0, true}, RangeCase{0, 8, true},
                                         RangeCase{8, 0, true}, RangeCase{7, 1, true},
                                         RangeCase{3, 5, true}, RangeCase{0, 9, false},
                                         RangeCase{8, 1, false}, RangeCase{9, 0, false},
                                         RangeCase{4, 5, false},
                                         // offset + length wraps around to a small value
                                         RangeCase{2, kMax - 1, false}, RangeCase{kMax, 2, false},
                                         RangeCase{kMax, 0, false}, RangeCase{1, kMax, false}));

struct ReadCase
{
    uint64_t offset;
    std::optional<uint8_t> u8;
    std::optional<uint16_t> u16;
    std::optional<uint32_t> u32;
    std::optional<int32_t> s32;
    std::optional<uint64_t> u64;
};

class ElementReaderReadTest : public testing::TestWithParam<ReadCase>
{
};

TEST_P(ElementReaderReadTest, ReadsLittleEndianAndFailsPastTheEnd)
{
    const ReadCase &c = GetParam();
    const ElementReader reader(kBytes, sizeof kBytes);
    EXPECT_EQ(reader.read8(c.offset), c.u8);
    EXPECT_EQ(reader.read16(c.offset), c.u16);
    EXPECT_EQ(reader.read32(c.offset), c.u32);
    EXPECT_EQ(reader.readS32(c.offset), c.s32);
    EXPECT_EQ(reader.read64(c.offset), c.u64);
}

constexpr std::nullopt_t none = std::nullopt;

// At offset 1 the 32-bit read takes bytes 1 to 4, 0xF5040302, which is negative as int32. At kMax
// - 2 the 32-bit and 64-bit reads wrap offset plus width to 1 and 5, both within 8 bytes, yet
// every read there must fail.
INSTANTIATE_TEST_SUITE_P(
    Reads, ElementReaderReadTest,
    testing::Values(ReadCase{0, 0x01, 0x0201, 0x04030201u, 0x04030201, 0xF8F7F6F504030201u},
                    ReadCase{1, 0x02, 0x0302, 0xF5040302u, static_cast<int32_t>(0xF5040302u), none},
                    ReadCase{4, 0xF5, 0xF6F5, 0xF8F7F6F5u, static_cast<int32_t>(0xF8F7F6F5u), none},
                    ReadCase{5, 0xF6, 0xF7F6, none, none, none},
                    ReadCase{7, 0xF8, none, none, none, none},
                    ReadCase{8, none, none, none, none, none},
                    ReadCase{kMax, none, none, none, none, none},
                    ReadCase{kMax - 2, none, none, none, none, none}));

TEST(ElementReaderTest, PrefixNeverGrowsTheElement)
{
    const ElementReader reader(kBytes, sizeof kBytes);
    EXPECT_EQ(reader.prefix(5).length(), 5u);
    EXPECT_EQ(reader.prefix(100).length(), sizeof kBytes);
    // read32(2) needs bytes 2 to 5, so a 5-byte prefix refuses it and a 6-byte prefix allows it.
    EXPECT_FALSE(reader.prefix(5).read32(2));
    EXPECT_TRUE(reader.prefix(6).read32(2));
}

TEST(ElementReaderTest, SliceCountsOffsetsFromItsStart)
{
    const ElementReader reader(kBytes, sizeof kBytes);
    const std::optional<ElementReader> slice = reader.slice(2, 4);
    ASSERT_TRUE(slice);
    // Slice offset 0 is byte 2 of kBytes, so read16(0) is 0x0403; read16(3) would need a fifth
    // byte of the 4-byte slice.
    EXPECT_EQ(slice->read16(0), 0x0403);
    EXPECT_EQ(slice->read16(2), 0xF6F5);
    EXPECT_FALSE(slice->read16(3));
}

TEST(ElementReaderTest, EmptyElementHoldsOnlyTheEmptyRange)
{
    const ElementReader reader;
    EXPECT_TRUE(reader.contains(0, 0));
    EXPECT_FALSE(reader.contains(0, 1));
    EXPECT_FALSE(reader.read8(0));
}

} // namespace
