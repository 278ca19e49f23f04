// The POSIX directory search behind the enumerator: pattern splitting,
// wildcard matching, the directory bit, and the helpers beside it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fenum_test_util.h"
#include "param_name.h"
#include "zqplatform/dirsearch.h"

namespace {

using zqplatform::DirEntry;
using zqplatform::kAttribSubdir;
using zqplatform::kNoSearch;
using Names = std::vector<std::string>;

// Every match of pattern with its directory bit, in the order found.
struct Found {
    Names names;
    std::vector<bool> subdir;
};

// Gathers a whole listing through one reused entry, so each name is copied into a string before
// the next step can overwrite it. A pattern that matches nothing and a search that cannot start
// both come back as an empty Found; tests that must tell kNoSearch itself call FindFirstEntry
// directly.
Found Search(const std::string &pattern) {
    Found found;
    DirEntry entry{};
    intptr_t handle = zqplatform::FindFirstEntry(pattern.c_str(), &entry);
    // No handle was given, so there is nothing for EndSearch to end.
    if (handle == kNoSearch) return found;
    do {
        found.names.push_back(entry.name);
        found.subdir.push_back((entry.attrib & kAttribSubdir) != 0);
    } while (zqplatform::FindNextEntry(handle, &entry) == 0);
    zqplatform::EndSearch(handle);
    return found;
}

Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::string ToBackslashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

class DirSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // The baseline is taken once the scratch directory exists, and TearDown compares against
        // it, so a search that a test forgets to end fails that test.
        descriptors_ = OpenDescriptors();
    }
    void TearDown() override {
        if (descriptors_ >= 0) {
            EXPECT_EQ(OpenDescriptors(), descriptors_) << "a directory search was left open";
        }
    }

    ScratchDir dir_;
    int descriptors_ = 0;
};

struct MaskCase {
    const char *mask;
    Names expected;
    // Null for rows that hold on both platforms; otherwise it doubles as the skip message.
    const char *differs_on_windows = nullptr;  // why Windows' own search gives more
};

void PrintTo(const MaskCase &c, std::ostream *out) { *out << SafeText(c.mask); }

class MaskMatching : public DirSearchTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskMatching, MatchesTheLastComponentIgnoringLetterCase) {
    if (GetParam().differs_on_windows != nullptr && zqtest::OnWindows()) GTEST_SKIP() << GetParam().differs_on_windows;
    for (const char *name : {"abc", "ABX", "abcabc", "a.b.c", "xyz.DLL", "x", ".hid"}) dir_.MakeFile(name);
    // The directory part is turned to backslashes as well, so the search has to cope with a
    // pattern holding no forward slash.
    std::string pattern = ToBackslashes(dir_.Str()) + "\\" + GetParam().mask;
    EXPECT_EQ(Sorted(Search(pattern).names), Sorted(GetParam().expected)) << GetParam().mask;
}

// "a*c*c" needs two c's after the a: abcabc has them, while abc and a.b.c have one each. "*.*"
// needs a real dot, which leaves out abc, but its stars may match nothing, so "." and ".hid" pass.
// In "**x**" neighbouring stars act as one, and the trailing pair matches the empty end of ABX.
INSTANTIATE_TEST_SUITE_P(
    DirSearchMasks, MaskMatching,
    ::testing::Values(
        MaskCase{"*", {".", "..", "abc", "ABX", "abcabc", "a.b.c", "xyz.DLL", "x", ".hid"}}, MaskCase{"abc", {"abc"}},
        MaskCase{"AbC", {"abc"}}, MaskCase{"ab?", {"abc", "ABX"}}, MaskCase{"?", {".", "x"}}, MaskCase{"??", {".."}},
        MaskCase{"*c", {"abc", "abcabc", "a.b.c"}},
        MaskCase{"a*c*c", {"abcabc"}, "Windows matches the 8.3 short name too, such as one made for a.b.c"},
        MaskCase{"*.dll", {"xyz.DLL"}},
        MaskCase{"*.*", {".", "..", "a.b.c", "xyz.DLL", ".hid"}, "Windows takes *.* for every name, with a dot or not"},
        MaskCase{"**x**", {"ABX", "x", "xyz.DLL"}}, MaskCase{"abc?", {}}, MaskCase{"", {}}, MaskCase{"b*", {}}),
    zqtest::PrintedName());

TEST_F(DirSearchTest, ReportsTheDirectoryBitFollowingLinks) {
    if (const char *why = zqtest::WhyNoSymlinks()) GTEST_SKIP() << why;
    dir_.MakeDir("dir");
    dir_.MakeFile("file");
    dir_.MakeLink("dir", "dirlink");
    dir_.MakeLink("file", "filelink");
    // With no target to follow, a dangling link is still listed, but without the directory bit.
    dir_.MakeLink("missing-target", "dangling");
    dir_.MakeLink(dir_.PathOf("dir"), "absolutelink");
    Found found = Search(dir_.Str() + "\\*");
    // Two dot entries, one directory, one file and four links make 8. It is an ASSERT because the
    // loop below says nothing about a missing name.
    ASSERT_EQ(found.names.size(), 8u);
    for (size_t i = 0; i < found.names.size(); ++i) {
        const std::string &name = found.names[i];
        bool directory = name == "." || name == ".." || name == "dir" || name == "dirlink" || name == "absolutelink";
        EXPECT_EQ(found.subdir[i], directory) << name;
    }
}

TEST_F(DirSearchTest, DeliversEntriesInThePlatformsOrder) {
    // 7 and 30 share no factor, so i * 7 % 30 gives each of 0 to 29 once, in the order 0, 7, 14,
    // 21, 28, 5 and so on. Creation order thus differs from numeric order.
    for (int i = 0; i < 30; ++i) dir_.MakeFile("n" + std::to_string((i * 7) % 30));
    EXPECT_EQ(Search(dir_.Str() + "\\*").names, zqtest::ListDirectory(dir_.Str()));
}

// An empty directory part names the root, as "\*" does on Windows.
TEST_F(DirSearchTest, EmptyDirectoryPartMeansTheRoot) {
    Found root = Search("\\*");
    EXPECT_EQ(root.names, zqtest::ListDirectory("/"));
    // Without this, two empty listings would compare equal and the test would pass.
    EXPECT_FALSE(root.names.empty());
}

TEST_F(DirSearchTest, PatternWithoutSeparatorSearchesTheCurrentDirectory) {
    dir_.MakeFile("only-here.dll");
    fs::path previous = fs::current_path();
    fs::current_path(dir_.Str());
    Found found = Search("*.dll");
    // The current directory belongs to the whole process, so it is put back before the check and
    // before the scratch directory goes away.
    fs::current_path(previous);
    EXPECT_EQ(found.names, Names{"only-here.dll"});
}

TEST_F(DirSearchTest, NothingToSearchGivesNoHandle) {
    dir_.MakeFile("a.txt");
    DirEntry entry{};
    EXPECT_EQ(zqplatform::FindFirstEntry((dir_.PathOf("missing\\*")).c_str(), &entry), kNoSearch);
    EXPECT_EQ(zqplatform::FindFirstEntry((dir_.Str() + "\\*.dll").c_str(), &entry), kNoSearch);
    // The directory part names a regular file, which cannot be listed.
    EXPECT_EQ(zqplatform::FindFirstEntry((dir_.PathOf("a.txt\\*")).c_str(), &entry), kNoSearch);
    EXPECT_EQ(zqplatform::FindFirstEntry(nullptr, &entry), kNoSearch);
    // A run of stars would match every name if it were accepted or cut short, so only a refusal
    // for length can give kNoSearch here.
    std::string overlong = dir_.Str() + "\\" + std::string(260, '*');
    EXPECT_EQ(zqplatform::FindFirstEntry(overlong.c_str(), &entry), kNoSearch);
}

TEST_F(DirSearchTest, EndedListingStaysEnded) {
    dir_.MakeFile("a");
    DirEntry entry{};
    intptr_t handle = zqplatform::FindFirstEntry((dir_.Str() + "\\a").c_str(), &entry);
    ASSERT_NE(handle, kNoSearch);
    EXPECT_STREQ(entry.name, "a");
    // The pattern has no wildcard and matches one name, so the first step already reaches the end.
    // The second must report the end again while the handle is still held.
    EXPECT_NE(zqplatform::FindNextEntry(handle, &entry), 0);
    EXPECT_NE(zqplatform::FindNextEntry(handle, &entry), 0);
    zqplatform::EndSearch(handle);
    EXPECT_NE(zqplatform::FindNextEntry(kNoSearch, &entry), 0);
    // Ending kNoSearch must be harmless, so callers may end a search that never opened.
    zqplatform::EndSearch(kNoSearch);
}

struct CompareCase {
    const char *a;
    const char *b;
    size_t n;
    int sign;  // -1, 0, 1
};

void PrintTo(const CompareCase &c, std::ostream *out) { *out << SafeText(c.a) << "-" << SafeText(c.b) << "-" << c.n; }

class StrNICmpTable : public ::testing::TestWithParam<CompareCase> {};

// Reduces a result to -1, 0 or 1, since only the sign of a comparison is checked: 5 gives 1 - 0,
// -3 gives 0 - 1.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST_P(StrNICmpTable, ComparesAsciiLettersWithoutCase) {
    const CompareCase &c = GetParam();
    EXPECT_EQ(Sign(zqplatform::StrNICmp(c.a, c.b, c.n)), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and rows expecting 0 must be equal both ways.
    EXPECT_EQ(Sign(zqplatform::StrNICmp(c.b, c.a, c.n)), -c.sign) << c.b << " vs " << c.a;
}

// "[" and "{", "@" and "`", and the bytes C4 and E4 differ by 0x20 just as "A" and "a" do, yet
// must stay unequal because they are not ASCII letters. "Z" against "a" gives 1 only with case
// folded; the raw bytes 90 and 97 would give -1. "ab" sorts before "abc" because its terminator is
// the lower byte.
INSTANTIATE_TEST_SUITE_P(DirSearchCases, StrNICmpTable,
                         ::testing::Values(CompareCase{".dll", ".DLL", 4, 0}, CompareCase{".DlL", ".dLl", 4, 0},
                                           CompareCase{"abc", "abd", 3, -1}, CompareCase{"abc", "abd", 2, 0},
                                           CompareCase{"ab", "abc", 3, -1}, CompareCase{"a", "A", 10, 0},
                                           CompareCase{"Z", "a", 1, 1}, CompareCase{"[", "{", 1, -1},
                                           CompareCase{"@", "`", 1, -1}, CompareCase{"\xC4", "\xE4", 1, -1},
                                           CompareCase{"x", "y", 0, 0}),
                         zqtest::PrintedName());

TEST_F(DirSearchTest, DirIdentityFollowsLinksAndTellsDirectoriesApart) {
    dir_.MakeDir("one");
    dir_.MakeDir("two");
    zqplatform::DirIdentity one{}, again{}, two{};
    ASSERT_EQ(zqplatform::GetDirIdentity((dir_.PathOf("one")).c_str(), &one), 1);
    // Another spelling of the same directory must give the same identity, so a comparison of path
    // texts would not do.
    ASSERT_EQ(zqplatform::GetDirIdentity((dir_.PathOf("two/../one")).c_str(), &again), 1);
    ASSERT_EQ(zqplatform::GetDirIdentity((dir_.PathOf("two")).c_str(), &two), 1);
    EXPECT_TRUE(one.device == again.device && one.file == again.file);
    // Two directories may share a device or a file number, so only the pair tells them apart.
    EXPECT_FALSE(one.device == two.device && one.file == two.file);
    // Only this part depends on links, so it is left out where they cannot be made, and the checks
    // after it still run.
    if (zqtest::WhyNoSymlinks() == nullptr) {
        dir_.MakeLink("one", "link");
        zqplatform::DirIdentity link{};
        ASSERT_EQ(zqplatform::GetDirIdentity((dir_.PathOf("link")).c_str(), &link), 1);
        EXPECT_TRUE(one.device == link.device && one.file == link.file);
    }
    EXPECT_EQ(zqplatform::GetDirIdentity((dir_.PathOf("missing")).c_str(), &one), 0);
    EXPECT_EQ(zqplatform::GetDirIdentity(nullptr, &one), 0);
}

}  // namespace
