// Settings files and the platform's own settings-file calls: what our service
// writes, GetPrivateProfileStringA reads back with the same values, and what
// WritePrivateProfileStringA writes, our service reads with the same values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::ScratchDir;

struct Setting {
    const char *section;
    const char *key;
    std::string value;
};

// Values the two readers must agree on: blanks inside and at either end
// (which our service quotes and the system strips of their quotes), quotes,
// the format's own characters and an 8-bit letter of the ANSI code page.
const std::vector<Setting> kSettings = {
    {"plugin", "plain", "plain"},       {"plugin", "empty", ""},
    {"plugin", "inner", "two  blanks"}, {"plugin", "leading", "  lead"},
    {"plugin", "trailing", "trail  "},  {"plugin", "quoted", "\"q\""},
    {"plugin", "semicolon", "a;b"},     {"plugin", "equals", "x=y=z"},
    {"plugin", "eight_bit", "caf\xe9"}, {"plugin.window", "width", "640"},
    {"plugin.window", "height", "480"},
};

std::string OurValue(SettingsFile file, const char *section, const char *key) {
    char buffer[256];
    return TEXTIO_GetValue(file, section, key, buffer, sizeof buffer) ? std::string(buffer) : "<absent>";
}

std::string SystemValue(const std::string &path, const char *section, const char *key) {
    return zqtest::SystemProfileGet(path, section, key, "<absent>");
}

class TextioSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *why = zqtest::WhyNoSystemProfileCalls()) GTEST_SKIP() << why;
        path_ = dir_.PathOf("plugin.ini");
    }

    ScratchDir dir_;
    std::string path_;
};

TEST_F(TextioSystem, OurFileReadsTheSameThroughTheSystemCalls) {
    SettingsFile file = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, file);
    for (const Setting &setting : kSettings) {
        ASSERT_EQ(1, TEXTIO_AddSection(file, setting.section));
        ASSERT_EQ(1, TEXTIO_AddKey(file, setting.section, setting.key, setting.value.c_str()));
    }
    ASSERT_EQ(1, TEXTIO_WriteFile(file, 0));
    TEXTIO_FreeTextFile(file);
    for (const Setting &setting : kSettings)
        EXPECT_EQ(setting.value, SystemValue(path_, setting.section, setting.key)) << setting.key;
    EXPECT_EQ("<absent>", SystemValue(path_, "plugin", "missing"));
}

// The system writes its own line ends and each value as given; our service
// reads every value as the system's own reader does (which takes blanks at
// either end and a pair of surrounding quotes off).
TEST_F(TextioSystem, SystemsFileReadsTheSameThroughOurService) {
    for (const Setting &setting : kSettings)
        ASSERT_TRUE(zqtest::SystemProfileSet(path_, setting.section, setting.key, setting.value)) << setting.key;
    ASSERT_NE(std::string::npos, ReadBytes(path_).find("[plugin.window]\r\n"));

    SettingsFile file = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, file);
    for (const Setting &setting : kSettings) {
        std::string expected = SystemValue(path_, setting.section, setting.key);
        EXPECT_NE("<absent>", expected) << setting.key;
        EXPECT_EQ(expected, OurValue(file, setting.section, setting.key)) << setting.key;
    }
    EXPECT_EQ("<absent>", OurValue(file, "plugin", "missing"));
    TEXTIO_FreeTextFile(file);
}

// Lines the two readers must take alike: a header with text after it is the
// header of the name up to its last ']'.
TEST_F(TextioSystem, HeadersWithTrailingTextReadAlike) {
    datamgr_test::WriteBytes(path_,
                             "[first] ; comment\r\na=1\r\n[second]]x\r\nb=2\r\n"
                             " [third]  # note\r\nc=3\r\n[[fourth]\r\nd=4\r\n");
    SettingsFile file = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, file);
    const Setting kLookups[] = {{"first", "a", "1"},       {"second]", "b", "2"}, {"second", "b", "<absent>"},
                                {"third", "c", "3"},       {"[fourth", "d", "4"}, {"fourth", "d", "<absent>"},
                                {"first", "b", "<absent>"}};
    for (const Setting &lookup : kLookups) {
        EXPECT_EQ(lookup.value, SystemValue(path_, lookup.section, lookup.key)) << lookup.section;
        EXPECT_EQ(lookup.value, OurValue(file, lookup.section, lookup.key)) << lookup.section;
    }
    TEXTIO_FreeTextFile(file);
}

// A file both sides change in turn stays readable to both, and each keeps
// what the other wrote.
TEST_F(TextioSystem, BothSidesEditTheSameFile) {
    ASSERT_TRUE(zqtest::SystemProfileSet(path_, "plugin", "by_system", "1"));
    SettingsFile file = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "plugin", "by_system", "2"));
    ASSERT_EQ(1, TEXTIO_AddKey(file, "plugin", "by_us", "3"));
    ASSERT_EQ(1, TEXTIO_WriteFile(file, 0));
    TEXTIO_FreeTextFile(file);

    EXPECT_EQ("2", SystemValue(path_, "plugin", "by_system"));
    EXPECT_EQ("3", SystemValue(path_, "plugin", "by_us"));
    ASSERT_TRUE(zqtest::SystemProfileSet(path_, "plugin", "by_us", "4"));

    file = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("2", OurValue(file, "plugin", "by_system"));
    EXPECT_EQ("4", OurValue(file, "plugin", "by_us"));
    TEXTIO_FreeTextFile(file);
}

}  // namespace
