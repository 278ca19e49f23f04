// Property lists: integer keys, replace on put, delete in place.
#include <cstdint>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "zqdatamgr.h"

namespace {

// A null list is a valid empty one: reads give 0, a delete reports nothing removed, and freeing it
// is allowed.
TEST(PropList, NullListReadsAsEmpty) {
    EXPECT_EQ(0, ZQPROP_GetProp(nullptr, 1));
    EXPECT_EQ(0, ZQPROP_GetNumProps(nullptr));
    EXPECT_EQ(0, ZQPROP_DeleteProp(nullptr, 1));
    ZQPROP_FreeList(nullptr);
}

TEST(PropList, PutOnNullMakesAListThatIsKeptFromThenOn) {
    PropertyList list = ZQPROP_PutProp(nullptr, 7, 70);
    ASSERT_NE(nullptr, list);
    // Later puts return the list they were given, so the pointer from the first put stays valid.
    EXPECT_EQ(list, ZQPROP_PutProp(list, 8, 80));
    // Key 7 is replaced, 70 by 71, so the count below is 2 and not 3.
    EXPECT_EQ(list, ZQPROP_PutProp(list, 7, 71));
    EXPECT_EQ(71, ZQPROP_GetProp(list, 7));
    EXPECT_EQ(80, ZQPROP_GetProp(list, 8));
    EXPECT_EQ(2, ZQPROP_GetNumProps(list));
    ZQPROP_FreeList(list);
}

TEST(PropList, KeysCompareAsWholeIntegers) {
    // 0x100 and 0x10000 match key 0 in their low 8 and 16 bits, and the last key, 2^32 with a
    // 64-bit intptr_t, in its low 32. A narrower comparison would merge them.
    const intptr_t keys[] = {0, 1, -1, INTPTR_MAX, INTPTR_MIN, 0x100, 0x10000, intptr_t{1} << 40 >> 8};
    PropertyList list = nullptr;
    for (intptr_t key : keys) list = ZQPROP_PutProp(list, key, ~key);
    // Key -1 stores ~(-1), which is 0 and reads like a missing key, so the count is what proves it
    // was kept.
    ASSERT_EQ(static_cast<int>(std::size(keys)), ZQPROP_GetNumProps(list));
    for (intptr_t key : keys) EXPECT_EQ(~key, ZQPROP_GetProp(list, key)) << key;
    EXPECT_EQ(0, ZQPROP_GetProp(list, 2));
    EXPECT_EQ(0, ZQPROP_GetProp(list, -2));
    ZQPROP_FreeList(list);
}

TEST(PropList, DeleteRemovesOnlyThatKeyAndEmptyListStaysUsable) {
    PropertyList list = ZQPROP_PutProp(nullptr, 1, 10);
    list = ZQPROP_PutProp(list, 2, 20);
    list = ZQPROP_PutProp(list, 3, 30);
    EXPECT_EQ(0, ZQPROP_DeleteProp(list, 4));
    EXPECT_EQ(3, ZQPROP_GetNumProps(list));
    // Deletes the first key put, then the last, then the one between, checking that the others
    // keep their values.
    EXPECT_EQ(1, ZQPROP_DeleteProp(list, 1));
    EXPECT_EQ(0, ZQPROP_DeleteProp(list, 1));
    EXPECT_EQ(0, ZQPROP_GetProp(list, 1));
    EXPECT_EQ(20, ZQPROP_GetProp(list, 2));
    EXPECT_EQ(30, ZQPROP_GetProp(list, 3));
    EXPECT_EQ(1, ZQPROP_DeleteProp(list, 3));
    EXPECT_EQ(1, ZQPROP_DeleteProp(list, 2));
    EXPECT_EQ(0, ZQPROP_GetNumProps(list));
    EXPECT_EQ(0, ZQPROP_GetProp(list, 2));
    EXPECT_EQ(list, ZQPROP_PutProp(list, 5, 50));
    EXPECT_EQ(50, ZQPROP_GetProp(list, 5));
    ZQPROP_FreeList(list);
}

// Random puts and deletes against a std::map, enough to make the list grow
// and shrink many times.
TEST(PropList, BehavesLikeAMapUnderRandomUse) {
    std::mt19937 random(12345);
    // Just 81 possible keys over 5000 steps, so puts often replace and deletes often hit.
    std::uniform_int_distribution<intptr_t> key_of(-40, 40);
    std::map<intptr_t, intptr_t> expected;
    // Key 1000 lies outside the random range and is never deleted. The list exists from the start,
    // and each later put must return this same pointer.
    PropertyList list = ZQPROP_PutProp(nullptr, 1000, 1);
    expected[1000] = 1;
    for (int step = 0; step < 5000; ++step) {
        intptr_t key = key_of(random);
        // About one step in three deletes; erase returns how many entries went, which is the
        // result the list must report.
        if (random() % 3 == 0) {
            EXPECT_EQ(expected.erase(key) ? 1 : 0, ZQPROP_DeleteProp(list, key));
        } else {
            intptr_t value = static_cast<intptr_t>(random());
            ASSERT_EQ(list, ZQPROP_PutProp(list, key, value));
            expected[key] = value;
        }
        ASSERT_EQ(static_cast<int>(expected.size()), ZQPROP_GetNumProps(list));
    }
    // Goes one past the range on both sides: -41 and 41 were never put and must read as 0.
    for (intptr_t key = -41; key <= 41; ++key) {
        auto found = expected.find(key);
        EXPECT_EQ(found == expected.end() ? 0 : found->second, ZQPROP_GetProp(list, key)) << key;
    }
    ZQPROP_FreeList(list);
}

}  // namespace
