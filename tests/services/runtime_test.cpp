// Published interfaces and separator fixing.
#include <gtest/gtest.h>

#include <string>

#include "zqruntime.h"

namespace {

// Follows one name through its whole life: absent, published, replaced by a second registration,
// then withdrawn by registering null, which also reports 1.
TEST(Interfaces, PublishQueryReplaceAndWithdraw) {
    int first = 1, second = 2;
    // Its own address serves as a marker that no registration here supplies, so an unwanted write
    // by a failed query is noticed.
    void *found = &found;
    EXPECT_EQ(VI_QueryInterface("Thing", &found), 0);
    EXPECT_EQ(found, &found);  // untouched when not published

    EXPECT_EQ(VI_RegisterInterface("Thing", &first), 1);
    ASSERT_NE(VI_QueryInterface("Thing", &found), 0);
    EXPECT_EQ(found, &first);
    EXPECT_EQ(VI_QueryInterface("thing", &found), 0);  // names are exact

    EXPECT_EQ(VI_RegisterInterface("Thing", &second), 1);
    ASSERT_NE(VI_QueryInterface("Thing", &found), 0);
    EXPECT_EQ(found, &second);

    EXPECT_EQ(VI_RegisterInterface("Thing", nullptr), 1);
    EXPECT_EQ(VI_QueryInterface("Thing", &found), 0);
}

// The string's contents change after registration, so the lookup by the old text succeeds only if
// the registry kept its own copy.
TEST(Interfaces, NameIsCopied) {
    int iface = 0;
    std::string name = "Transient";
    ASSERT_EQ(VI_RegisterInterface(name.c_str(), &iface), 1);
    name.assign("Overwritten");
    void *found = nullptr;
    EXPECT_NE(VI_QueryInterface("Transient", &found), 0);
    EXPECT_EQ(found, &iface);
}

TEST(Interfaces, UnusableArgumentsAreRefused) {
    int iface = 0;
    void *found = nullptr;
    EXPECT_EQ(VI_RegisterInterface(nullptr, &iface), 0);
    EXPECT_EQ(VI_RegisterInterface("", &iface), 0);
    EXPECT_EQ(VI_QueryInterface(nullptr, &found), 0);
    EXPECT_EQ(VI_QueryInterface("", &found), 0);
    EXPECT_EQ(VI_RegisterInterface("Named", &iface), 1);
    // The name is published just above, which leaves the null output pointer as the only reason
    // for refusal.
    EXPECT_EQ(VI_QueryInterface("Named", nullptr), 0);
}

// The text is changed in place and keeps its length: separators are swapped one for one, so a
// doubled separator stays doubled.
TEST(Separators, OtherModesGiveSlashesAndMode1TheLoadersForm) {
    std::string text = "a\\b/c\\\\d";
    FILE_FixSeparator(text.data(), 0);
    EXPECT_EQ(text, "a/b/c//d");
    FILE_FixSeparator(text.data(), 1);
#if defined(_WIN32)
    EXPECT_EQ(text, "a\\b\\c\\\\d");
#else
    EXPECT_EQ(text, "a/b/c//d");
#endif
    FILE_FixSeparator(nullptr, 1);
}

}  // namespace
