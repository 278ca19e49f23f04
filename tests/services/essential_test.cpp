// Memory pools and pointer arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zqessential.h"

namespace {

// Compares byte by byte and reads nothing when size is 0, so a zero-length block counts as all
// zero.
bool AllZero(const void *block, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Sizes on both sides of every small-block class and well beyond them.
const size_t kSizes[] = {0, 1, 15, 16, 17, 48, 100, 255, 256, 257, 511, 512, 513, 4096, 70000};

// Two rounds over kSizes in one pool: the first dirties each block and frees it, the second asks
// for the same sizes, so memory handed out again must have been cleared.
TEST(MemoryPool, BlocksAreZeroFilledAlignedAndCountedPerPool) {
    MemoryPool pool = ZQMEMMGR_CreatePool("counted");
    ASSERT_NE(pool, nullptr);
    // Other code may already hold blocks in the default pool, so its count is compared with this
    // starting value and not with 0.
    size_t default_live = ZQMEMMGR_LiveBlocks(nullptr);
    std::vector<void *> blocks;
    for (size_t size : kSizes) {
        void *block = ZQMEMMGR_AllocZ(pool, size);
        // Size 0 is in the list too: it must give a real block, which the live count below
        // includes.
        ASSERT_NE(block, nullptr) << size;
        EXPECT_TRUE(AllZero(block, size)) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
        std::memset(block, 0xAB, size);  // dirty it, so that reuse must clean it
        blocks.push_back(block);
    }
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool), std::size(kSizes));
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(nullptr), default_live);
    for (void *block : blocks) ZQMEMMGR_Free(pool, block);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool), 0u);
    for (size_t size : kSizes) {
        void *again = ZQMEMMGR_AllocZ(pool, size);
        EXPECT_TRUE(AllZero(again, size)) << "reused block of " << size;
    }
    ZQMEMMGR_DestroyPool(pool);  // releases what is still live: the leak checker would tell
}

// Both sizes, 24 and 10000, must be charged to the default pool, and freeing null must leave the
// count alone: before, before + 2, then before again.
TEST(MemoryPool, TheNullPoolIsTheDefaultPoolAndIsCounted) {
    size_t before = ZQMEMMGR_LiveBlocks(nullptr);
    void *small = ZQMEMMGR_AllocZ(nullptr, 24);
    void *large = ZQMEMMGR_AllocZ(nullptr, 10000);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(nullptr), before + 2);
    ZQMEMMGR_Free(nullptr, small);
    ZQMEMMGR_Free(nullptr, large);
    ZQMEMMGR_Free(nullptr, nullptr);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(nullptr), before);
    ZQMEMMGR_DestroyPool(nullptr);
}

// The block is freed through the wrong pool on purpose. The count of first must drop from 1 to 0
// while that of second stays 0; charging the pool passed in would leave first at 1.
TEST(MemoryPool, ABlockGoesBackToThePoolThatGaveIt) {
    MemoryPool first = ZQMEMMGR_CreatePool(nullptr);
    MemoryPool second = ZQMEMMGR_CreatePool("second");
    void *block = ZQMEMMGR_AllocZ(first, 40);
    ZQMEMMGR_Free(second, block);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(first), 0u);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(second), 0u);
    ZQMEMMGR_DestroyPool(first);
    ZQMEMMGR_DestroyPool(second);
}

// Each block stores its own index and is read back only after all 20000 exist, so two blocks
// sharing their first bytes would show up as an overwritten index.
TEST(MemoryPool, ManyBlocksSpanSeveralChunksAndAreDistinct) {
    MemoryPool pool = ZQMEMMGR_CreatePool("many");
    std::vector<int *> blocks;
    for (int i = 0; i < 20000; ++i) {
        // Sizes cycle through 1 to 40 ints: i = 79 gives 79 % 40 = 39, hence 40 ints.
        auto *block = static_cast<int *>(ZQMEMMGR_AllocZ(pool, sizeof(int) * (1 + i % 40)));
        ASSERT_NE(block, nullptr);
        *block = i;
        blocks.push_back(block);
    }
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(*blocks[i], i);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool), 20000u);
    ZQMEMMGR_DestroyPool(pool);
}

// Any bytes added to such a size wrap round: SIZE_MAX - 8 plus 16 is 7. The request must be
// refused, not served with a tiny block.
TEST(MemoryPool, ImpossibleSizesGiveNull) {
    EXPECT_EQ(ZQMEMMGR_AllocZ(nullptr, SIZE_MAX), nullptr);
    EXPECT_EQ(ZQMEMMGR_AllocZ(nullptr, SIZE_MAX - 8), nullptr);
}

TEST(PtrArray, AppendGetAndRemoveKeepOrder) {
    MemoryPool pool = ZQMEMMGR_CreatePool("array");
    PtrArray *array = PtrArrayNew(pool);
    ASSERT_NE(array, nullptr);
    int items[100];
    for (int &item : items) EXPECT_EQ(PtrArrayAppend(array, &item), 1);
    EXPECT_EQ(PtrArrayLength(array), 100);
    EXPECT_EQ(PtrArrayGet(array, 0), &items[0]);
    EXPECT_EQ(PtrArrayGet(array, 99), &items[99]);

    // Each removal shifts later items down by one. After the first, index i holds items[i + 1];
    // after the second, indexes from 50 on hold items[i + 2], so index 97 is items[99].
    EXPECT_EQ(PtrArrayRemove(array, 0), 1);
    EXPECT_EQ(PtrArrayRemove(array, 50), 1);  // items[51] was there
    EXPECT_EQ(PtrArrayRemove(array, 97), 1);  // the last one
    EXPECT_EQ(PtrArrayLength(array), 97);
    EXPECT_EQ(PtrArrayGet(array, 0), &items[1]);
    EXPECT_EQ(PtrArrayGet(array, 49), &items[50]);
    EXPECT_EQ(PtrArrayGet(array, 50), &items[52]);
    EXPECT_EQ(PtrArrayGet(array, 96), &items[98]);

    // Index 97 is one past the end now that 97 items remain; a refused removal must leave the
    // length unchanged.
    for (int index : {-1, 97, 1000}) {
        EXPECT_EQ(PtrArrayGet(array, index), nullptr) << index;
        EXPECT_EQ(PtrArrayRemove(array, index), 0) << index;
    }
    EXPECT_EQ(PtrArrayLength(array), 97);
    PtrArrayFree(array);
    // The array's own storage came from this pool and must all be returned, while the items are
    // the caller's and live on the stack here.
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool), 0u);
    ZQMEMMGR_DestroyPool(pool);
}

TEST(PtrArray, NullArraysAreHandled) {
    EXPECT_EQ(PtrArrayLength(nullptr), 0);
    EXPECT_EQ(PtrArrayGet(nullptr, 0), nullptr);
    EXPECT_EQ(PtrArrayAppend(nullptr, nullptr), 0);
    EXPECT_EQ(PtrArrayRemove(nullptr, 0), 0);
    PtrArrayFree(nullptr);
}

// PtrArrayGet gives null both for a stored null and for a bad index, so only the length tells the
// two apart.
TEST(PtrArray, NullItemsAreItems) {
    PtrArray *array = PtrArrayNew(nullptr);
    EXPECT_EQ(PtrArrayAppend(array, nullptr), 1);
    EXPECT_EQ(PtrArrayLength(array), 1);
    EXPECT_EQ(PtrArrayGet(array, 0), nullptr);
    PtrArrayFree(array);
}

}  // namespace
