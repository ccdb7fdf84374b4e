/*
 * Tests for GrowableArray. An array built with an initial capacity allocates nothing until its
 * first append, then starts at that capacity and doubles as it fills. resize fills new slots with
 * a given value. Requests too large to allocate fail and leave the contents and capacity as they
 * were. Moving hands the buffer over, and release frees it so the next append starts again from
 * the initial capacity.
 */
#include "qvpatch/base/growablearray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

using namespace qvpatch;

namespace {

// Capacity expected after appending `appended` elements to an array built with `initialCapacity`.
struct GrowthCase
{
    std::size_t initialCapacity;
    std::size_t appended;
    std::size_t capacity;
};

class GrowableArrayGrowthTest : public testing::TestWithParam<GrowthCase>
{
};

TEST_P(GrowableArrayGrowthTest, StartsAtItsCapacityAndDoubles)
{
    const GrowthCase &c = GetParam();
    GrowableArray<uint32_t> array(c.initialCapacity);
    // Construction alone allocates nothing.
    EXPECT_EQ(array.capacity(), 0u);
    for (std::size_t i = 0; i < c.appended; ++i)
        ASSERT_TRUE(array.append(static_cast<uint32_t>(i * 7)));
    EXPECT_EQ(array.size(), c.appended);
    EXPECT_EQ(array.capacity(), c.capacity);
    for (std::size_t i = 0; i < c.appended; ++i)
        ASSERT_EQ(array[i], i * 7);
}

// Each capacity is the initial one doubled until the count fits. For 1000 from 32 the steps are
// 32, 64, 128, 256, 512, 1024. For 300000 from 64, 64·2^12 = 262144 is too small, so it takes
// 64·2^13 = 524288.
INSTANTIATE_TEST_SUITE_P(Sizes, GrowableArrayGrowthTest,
                         testing::Values(GrowthCase{32, 1, 32}, GrowthCase{32, 32, 32},
                                         GrowthCase{32, 33, 64}, GrowthCase{32, 1000, 1024},
                                         GrowthCase{64, 64, 64}, GrowthCase{64, 65, 128},
                                         GrowthCase{64, 300000, 524288}));

TEST(GrowableArrayTest, ResizeFillsAndDoublesUntilItFits)
{
    GrowableArray<uint32_t> array(64);
    ASSERT_TRUE(array.append(5));
    // Growing to 200 doubles 64 to 128 to 256, keeps element 0 and fills 1..199. Shrinking to 2
    // keeps the existing values, so the fill value 9 is never used.
    ASSERT_TRUE(array.resize(200, 0xFFFFFFFFu));
    EXPECT_EQ(array.capacity(), 256u);
    EXPECT_EQ(array[0], 5u);
    EXPECT_EQ(array[199], 0xFFFFFFFFu);
    ASSERT_TRUE(array.resize(2, 9));
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(array[1], 0xFFFFFFFFu);
}

TEST(GrowableArrayTest, HugeRequestsFailAndKeepTheContents)
{
    GrowableArray<uint64_t> array(32);
    ASSERT_TRUE(array.append(42));
    // SIZE_MAX / 8 + 1 elements of 8 bytes overflow a byte count. SIZE_MAX / 16 does not overflow
    // but is still far beyond any allocation. Each request must return false with the array
    // unchanged.
    for (const std::size_t huge : {SIZE_MAX, SIZE_MAX / 2, SIZE_MAX / 8 + 1, SIZE_MAX / 16}) {
        EXPECT_FALSE(array.reserve(huge)) << huge;
        EXPECT_FALSE(array.resize(huge, 1)) << huge;
        ASSERT_EQ(array.size(), 1u);
        EXPECT_EQ(array.capacity(), 32u);
        EXPECT_EQ(array[0], 42u);
    }
    EXPECT_TRUE(array.append(43));
    EXPECT_EQ(array.back(), 43u);
}

TEST(GrowableArrayTest, MovingHandsOverTheStorage)
{
    GrowableArray<uint16_t> a(32);
    ASSERT_TRUE(a.append(1));
    ASSERT_TRUE(a.append(2));
    const uint16_t *storage = a.data();
    GrowableArray<uint16_t> b(std::move(a));
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(std::vector<uint16_t>(b.begin(), b.end()), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(a.append(3)); // a moved-from array is empty and usable
    b = std::move(a);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], 3u);
}

TEST(GrowableArrayTest, ReleaseFreesAndStartsAgainAtTheInitialCapacity)
{
    GrowableArray<uint8_t> array(64);
    // Grows to 1024. After release the next append allocates 64 again, not the last capacity.
    ASSERT_TRUE(array.resize(1000, 0));
    array.release();
    EXPECT_EQ(array.capacity(), 0u);
    ASSERT_TRUE(array.append(1));
    EXPECT_EQ(array.capacity(), 64u);
}

} // namespace
