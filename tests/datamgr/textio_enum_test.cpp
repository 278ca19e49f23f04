// TEXTIO_EnumEntries: the read-only walk sees exactly what TEXTIO_GetValue
// finds, in file order, and never changes the file.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::ScratchDir;
using datamgr_test::WriteBytes;

struct Entry {
    std::string section, key, value;
    // Compares by exact spelling, so the tests also fix in which letter case names are reported.
    bool operator==(const Entry &other) const {
        return section == other.section && key == other.key && value == other.value;
    }
};

void PrintTo(const Entry &entry, std::ostream *out) {
    *out << "[" << entry.section << "] " << entry.key << " = " << entry.value;
}

// Passed to Collect through the void pointer. Entries pile up over several walks with the same
// object.
struct Walk {
    std::vector<Entry> entries;
    int stop_after = -1;  // -1: never stop
};

// Returns nonzero to go on and 0 to stop. With stop_after at 2, the first entry gives 1 < 2 and
// goes on; the second gives 2 < 2 and ends the walk. The strings are copied, so the entries can be
// used after the walk is over.
int Collect(const char *section, const char *key, const char *value, void *user) {
    auto *walk = static_cast<Walk *>(user);
    walk->entries.push_back({section, key, value});
    return walk->stop_after < 0 || static_cast<int>(walk->entries.size()) < walk->stop_after;
}

struct EnumCase {
    const char *name;
    std::string text;
    const char *section;  // nullptr: every section
    std::vector<Entry> expected;
};

void PrintTo(const EnumCase &c, std::ostream *out) { *out << c.name; }

class TextioEnum : public ::testing::TestWithParam<EnumCase> {};

// Checks the walk against the table and then against TEXTIO_GetValue, so the two ways of reading
// cannot drift apart unnoticed.
TEST_P(TextioEnum, VisitsWhatGetValueFinds) {
    const EnumCase &c = GetParam();
    ScratchDir dir;
    std::string path = dir.PathOf("case.ini");
    WriteBytes(path, c.text);
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    Walk walk;
    int visited = TEXTIO_EnumEntries(file, c.section, &Collect, &walk);
    // Comparing vectors also checks the order, which must be that of the file.
    EXPECT_EQ(c.expected, walk.entries);
    EXPECT_EQ(static_cast<int>(c.expected.size()), visited);
    // Every entry visited is the one a look-up gives.
    for (const Entry &entry : walk.entries) {
        char value[256] = {0};
        ASSERT_EQ(1, TEXTIO_GetValue(file, entry.section.c_str(), entry.key.c_str(), value, sizeof value));
        EXPECT_EQ(entry.value, value);
    }
    TEXTIO_FreeTextFile(file);
    EXPECT_EQ(c.text, ReadBytes(path));
}

// Names come back trimmed but in the file's spelling, whatever spelling was asked for, and values
// come back without their quotes. A repeated key or section is left out because no look-up could
// reach it: in "k = first" and "K = second", both names lead to "first".
const EnumCase kEnumCases[] = {
    {"EverySectionInFileOrder",
     "top = 0\n[b]\nx = 1\n; note\ny = \" two \"\n[a]\nz=3\n",
     nullptr,
     {{"", "top", "0"}, {"b", "x", "1"}, {"b", "y", " two "}, {"a", "z", "3"}}},
    {"OneSectionMatchedWithoutLetterCase",
     "[BENCH-PLUGIN-00000000]\ngreeting = hi\n[other]\ngreeting = no\n",
     "bench-plugin-00000000",
     {{"BENCH-PLUGIN-00000000", "greeting", "hi"}}},
    {"SectionNameTrimmedLikeALookUp", "[ s ]\nk = v\n", "  S\t", {{"s", "k", "v"}}},
    {"SecondKeyOfANameIsNotVisited",
     "[s]\nk = first\nK = second\nj = 2\n",
     "s",
     {{"s", "k", "first"}, {"s", "j", "2"}}},
    {"SecondSectionOfANameIsNotVisited", "[s]\na = 1\n[S]\nb = 2\n", nullptr, {{"s", "a", "1"}}},
    {"NoSuchSection", "[s]\na = 1\n", "t", {}},
    {"EmptyFile", "", nullptr, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextioEnum, ::testing::ValuesIn(kEnumCases),
                         [](const ::testing::TestParamInfo<EnumCase> &info) { return std::string(info.param.name); });

// The entry at which the function stops has been visited and is counted, so the result is 2 of the
// 3 entries.
TEST(TextioEnumWalk, StopsWhenTheFunctionSaysSo) {
    ScratchDir dir;
    std::string path = dir.PathOf("stop.ini");
    WriteBytes(path, "[s]\na = 1\nb = 2\nc = 3\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    Walk walk;
    walk.stop_after = 2;
    EXPECT_EQ(2, TEXTIO_EnumEntries(file, nullptr, &Collect, &walk));
    EXPECT_EQ(2u, walk.entries.size());
    TEXTIO_FreeTextFile(file);
}

// A missing file gives an empty handle, not a null one. The first walk collects nothing, so the
// same Walk can serve again for the second. As TEXTIO_WriteFile is not called, the added entry
// lives in the handle alone and freeing it must not create the file.
TEST(TextioEnumWalk, SeesEntriesAddedByCallsAndWritesNothing) {
    ScratchDir dir;
    std::string path = dir.PathOf("missing.ini");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    Walk walk;
    EXPECT_EQ(0, TEXTIO_EnumEntries(file, nullptr, &Collect, &walk));
    ASSERT_EQ(1, TEXTIO_AddSection(file, "added"));
    ASSERT_EQ(1, TEXTIO_AddKey(file, "added", "key", "value"));
    EXPECT_EQ(1, TEXTIO_EnumEntries(file, "ADDED", &Collect, &walk));
    EXPECT_EQ((std::vector<Entry>{{"added", "key", "value"}}), walk.entries);
    TEXTIO_FreeTextFile(file);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TextioEnumWalk, RefusesNullHandleAndNullFunction) {
    Walk walk;
    EXPECT_EQ(0, TEXTIO_EnumEntries(nullptr, nullptr, &Collect, &walk));
    ScratchDir dir;
    std::string path = dir.PathOf("f.ini");
    WriteBytes(path, "[s]\na = 1\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    // The file does hold an entry, so 0 here means that the call was refused, not that there was
    // nothing to visit.
    EXPECT_EQ(0, TEXTIO_EnumEntries(file, nullptr, nullptr, nullptr));
    TEXTIO_FreeTextFile(file);
}

}  // namespace
