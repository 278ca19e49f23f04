// The directory enumerator against real temporary directories. Every test
// checks on the way out that it left no pool block and no directory search
// behind.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fenum_test_util.h"
#include "fileenum/fileenum.h"
#include "param_name.h"

namespace {

using Names = std::vector<std::string>;

Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::string ToBackslashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string FullPathOf(FileInfo *info) {
    char area[kFullPathArea];
    if (FENUM_GetFullPath(info, area, sizeof area) != 1) return "<GetFullPath failed>";
    return area;
}

std::string NameOf(FileInfo *info) {
    char area[kFullPathArea];
    if (FENUM_GetName(info, area, sizeof area) != 1) return "<GetName failed>";
    return area;
}

enum class Take { kNames, kFullPaths };

// No listing here has more entries; a listing that never ends fails instead
// of hanging.
constexpr int kMaxSteps = 10000;

// Walks a listing that an open has positioned on its first entry, in the
// order handed out, and closes it.
Names Drain(FileEnumerator *enumerator, FileInfo *slot, Take take = Take::kNames) {
    Names out;
    for (int step = 0; slot != nullptr; ++step) {
        if (step == kMaxSteps) {
            ADD_FAILURE() << "the listing never ends";
            break;
        }
        out.push_back(take == Take::kNames ? NameOf(slot) : FullPathOf(slot));
        FENUM_Next(enumerator, &slot);
    }
    FENUM_Close(enumerator);
    return out;
}

// What the platform's own listing yields for a directory, in its order.
Names RawListing(const std::string &directory) { return zqtest::ListDirectory(directory); }

class FenumTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        blocks_ = LiveBlocks();
        descriptors_ = OpenDescriptors();
    }
    void TearDown() override {
        EXPECT_EQ(LiveBlocks(), blocks_) << "pool blocks leaked";
        if (descriptors_ >= 0) {
            EXPECT_EQ(OpenDescriptors(), descriptors_) << "a directory search was left open";
        }
    }

    ScratchDir dir_;
    size_t blocks_ = 0;
    int descriptors_ = 0;
};

// A slot value that no open or step would ever write, to see whether the slot
// was touched.
FileInfo *Sentinel() {
    static FileInfo marker{};
    return &marker;
}

// ---- the file listing and its extension filter ----

// An extension as the caller spells it.
struct Extension {
    const char *text;
};

void PrintTo(const Extension &extension, std::ostream *out) { *out << SafeText(extension.text); }

class ExtensionSpelling : public FenumTest, public ::testing::WithParamInterface<Extension> {};

TEST_P(ExtensionSpelling, ListsFilesWhoseLastExtensionMatchesInAnyCase) {
    for (const char *name :
         {"a.dll", "B.DLL", "c.Dll", ".hidden.dll", "a..dll", "a.dll.bak", "a.dllx", "x.dl", "dll", "adll"})
        dir_.MakeFile(name);
    dir_.MakeDir("dir.dll");
    dir_.MakeDir("sub");
    Names expected = {"a.dll", "B.DLL", "c.Dll", ".hidden.dll", "a..dll"};
    if (zqtest::WhyNoSymlinks() == nullptr) {
        dir_.MakeLink("sub", "dirlink.dll");
        dir_.MakeLink("missing-target", "dangling.dll");
        expected.push_back("dangling.dll");
    }

    FileInfo *slot = Sentinel();
    FileEnumerator *enumerator = FENUM_OpenFiles(dir_.Str().c_str(), GetParam().text, &slot);
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(Sorted(Drain(enumerator, slot)), Sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(FenumSpellings, ExtensionSpelling,
                         ::testing::Values(Extension{".dll"}, Extension{".DLL"}, Extension{".dLl"}),
                         zqtest::PrintedName());

class ExtensionMatchingNothing : public FenumTest, public ::testing::WithParamInterface<Extension> {};

// The search may well find these names; the filter compares only the text
// from a name's last '.', so none of them passes.
TEST_P(ExtensionMatchingNothing, OpenReturnsNoneAndClearsTheSlot) {
    for (const char *name : {"a.dll", "a.dll.bak", "a..dll", "xdll", "noext"}) dir_.MakeFile(name);
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_OpenFiles(dir_.Str().c_str(), GetParam().text, &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
}

INSTANTIATE_TEST_SUITE_P(FenumExtensions, ExtensionMatchingNothing,
                         ::testing::Values(Extension{"dll"}, Extension{""}, Extension{".dll.bak"}, Extension{"..dll"}),
                         zqtest::PrintedName());

TEST_F(FenumTest, FileListingWithoutExtensionReturnsNone) {
    dir_.MakeFile("a.dll");
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_OpenFiles(dir_.Str().c_str(), nullptr, &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
}

// ---- the subdirectory listing ----

TEST_F(FenumTest, SubdirListingTakesHiddenAndLinkedDirectoriesButNotDotsOrFiles) {
    dir_.MakeDir("plain");
    dir_.MakeDir(".hidden");
    dir_.MakeDir("b.dll");
    dir_.MakeFile("file.txt");
    Names expected = {"plain", ".hidden", "b.dll"};
    if (zqtest::WhyNoSymlinks() == nullptr) {
        dir_.MakeLink("plain", "dirlink");
        dir_.MakeLink("file.txt", "filelink");
        dir_.MakeLink("missing-target", "dangling");
        expected.push_back("dirlink");
    }

    FileInfo *slot = Sentinel();
    FileEnumerator *enumerator = FENUM_OpenSubdirs(dir_.Str().c_str(), &slot);
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(Sorted(Drain(enumerator, slot)), Sorted(expected));
}

// ---- the pattern listing ----

struct PatternCase {
    const char *pattern;  // nullptr: the default "*"
    Names expected;       // empty: the open returns none
};

void PrintTo(const PatternCase &c, std::ostream *out) { *out << SafeText(c.pattern); }

class PatternListing : public FenumTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternListing, HandsOutEveryMatchingEntry) {
    for (const char *name : {"alpha.txt", "beta.txt", "Gamma.TXT", "ab.dll", "abc.dll"}) dir_.MakeFile(name);
    dir_.MakeDir("sub");

    FileInfo *slot = Sentinel();
    FileEnumerator *enumerator = FENUM_OpenPattern(dir_.Str().c_str(), GetParam().pattern, &slot);
    if (GetParam().expected.empty()) {
        EXPECT_EQ(enumerator, nullptr);
        EXPECT_EQ(slot, nullptr);
        return;
    }
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(Sorted(Drain(enumerator, slot)), Sorted(GetParam().expected));
}

const Names kEverything = {".", "..", "alpha.txt", "beta.txt", "Gamma.TXT", "ab.dll", "abc.dll", "sub"};

INSTANTIATE_TEST_SUITE_P(FenumPatterns, PatternListing,
                         ::testing::Values(PatternCase{nullptr, kEverything}, PatternCase{"*", kEverything},
                                           PatternCase{"*.txt", {"alpha.txt", "beta.txt", "Gamma.TXT"}},
                                           PatternCase{"a?.dll", {"ab.dll"}},
                                           PatternCase{"A*.DLL", {"ab.dll", "abc.dll"}},
                                           PatternCase{"?????.txt", {"alpha.txt", "Gamma.TXT"}},
                                           PatternCase{"*a*a*", {"alpha.txt", "Gamma.TXT"}},
                                           PatternCase{"s?b", {"sub"}}, PatternCase{"*.none", {}},
                                           PatternCase{"alpha.txt?", {}}),
                         zqtest::PrintedName());

TEST_F(FenumTest, PatternListingOfAnEmptyDirectoryYieldsTheDotEntries) {
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenPattern(dir_.Str().c_str(), nullptr, &slot);
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(Sorted(Drain(enumerator, slot)), Sorted({".", ".."}));
}

TEST_F(FenumTest, PatternListingWithoutDirectoryLeavesTheSlotAlone) {
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_OpenPattern(nullptr, "*", &slot), nullptr);
    EXPECT_EQ(slot, Sentinel());
}

// ---- listing order ----

// Entries come in the file system's own order: never sorted, never regrouped.
TEST_F(FenumTest, HandsEntriesOutInReaddirOrder) {
    for (int i = 0; i < 40; ++i) {
        int scrambled = (i * 17) % 40;
        dir_.MakeFile("f" + std::to_string(scrambled) + (i % 3 == 0 ? ".DLL" : ".dll"));
        if (i % 4 == 0) dir_.MakeDir("d" + std::to_string(scrambled));
        if (i % 5 == 0) dir_.MakeFile("n" + std::to_string(scrambled) + ".txt");
    }
    Names raw = RawListing(dir_.Str());
    Names raw_dlls, raw_dirs;
    for (const std::string &name : raw) {
        if (name[0] == 'f') raw_dlls.push_back(name);
        if (name[0] == 'd') raw_dirs.push_back(name);
    }

    FileInfo *slot = nullptr;
    FileEnumerator *all = FENUM_OpenPattern(dir_.Str().c_str(), "*", &slot);
    EXPECT_EQ(Drain(all, slot), raw);
    FileEnumerator *files = FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &slot);
    EXPECT_EQ(Drain(files, slot), raw_dlls);
    FileEnumerator *subdirs = FENUM_OpenSubdirs(dir_.Str().c_str(), &slot);
    EXPECT_EQ(Drain(subdirs, slot), raw_dirs);
}

// ---- full paths and the directory as passed ----

struct DirectoryForm {
    const char *label;
    std::string (*make)(const std::string &directory);
    const char *joint;  // what stands between the directory and the name
};

void PrintTo(const DirectoryForm &form, std::ostream *out) { *out << form.label; }

class FullPathShape : public FenumTest, public ::testing::WithParamInterface<DirectoryForm> {};

TEST_P(FullPathShape, FollowsTheDirectoryAsPassedWithSlashesOnly) {
    dir_.MakeFile("a.dll");
    dir_.MakeDir("sub");
    std::string directory = GetParam().make(dir_.Str());
    std::string prefix = dir_.Str() + GetParam().joint;

    FileInfo *slot = nullptr;
    FileEnumerator *files = FENUM_OpenFiles(directory.c_str(), ".dll", &slot);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(NameOf(slot), "a.dll");
    EXPECT_EQ(Drain(files, slot, Take::kFullPaths), Names{prefix + "a.dll"});

    FileEnumerator *subdirs = FENUM_OpenSubdirs(directory.c_str(), &slot);
    ASSERT_NE(subdirs, nullptr);
    EXPECT_EQ(Drain(subdirs, slot, Take::kFullPaths), Names{prefix + "sub"});

    FileEnumerator *pattern = FENUM_OpenPattern(directory.c_str(), "a.*", &slot);
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(Drain(pattern, slot, Take::kFullPaths), Names{prefix + "a.dll"});
}

INSTANTIATE_TEST_SUITE_P(
    FenumForms, FullPathShape,
    ::testing::Values(
        DirectoryForm{"Plain", [](const std::string &d) { return d; }, "/"},
        DirectoryForm{"TrailingBackslash", [](const std::string &d) { return d + "\\"; }, "/"},
        DirectoryForm{"TrailingSlash", [](const std::string &d) { return d + "/"; }, "//"},
        DirectoryForm{"TwoTrailingBackslashes", [](const std::string &d) { return d + "\\\\"; }, "//"},
        DirectoryForm{"Backslashes", [](const std::string &d) { return ToBackslashes(d); }, "/"},
        DirectoryForm{"BackslashesAndTrailingOne", [](const std::string &d) { return ToBackslashes(d) + "\\"; }, "/"},
        DirectoryForm{"MixedSeparators", [](const std::string &d) { return ToBackslashes(d) + "/."; }, "/./"}),
    [](const ::testing::TestParamInfo<DirectoryForm> &param) { return param.param.label; });

TEST_F(FenumTest, BaseDirectoryKeepsTheCallersSeparatorsLessOneTrailingBackslash) {
    dir_.MakeFile("a.dll");
    std::string directory = ToBackslashes(dir_.Str()) + "\\";
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenFiles(directory.c_str(), ".dll", &slot);
    ASSERT_NE(enumerator, nullptr);
    EXPECT_STREQ(enumerator->base_directory, ToBackslashes(dir_.Str()).c_str());
    EXPECT_STREQ(enumerator->extension, ".dll");
    FENUM_Close(enumerator);
}

// Without a directory the current directory is listed and full paths are the
// bare names.
TEST_F(FenumTest, WithoutDirectoryListsTheCurrentDirectoryByBareName) {
    dir_.MakeFile("a.dll");
    dir_.MakeDir("sub");
    fs::path previous = fs::current_path();
    fs::current_path(dir_.Str());

    FileInfo *slot = nullptr;
    FileEnumerator *files = FENUM_OpenFiles(nullptr, ".dll", &slot);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->base_directory, nullptr);
    EXPECT_EQ(Drain(files, slot, Take::kFullPaths), Names{"a.dll"});
    FileEnumerator *subdirs = FENUM_OpenSubdirs(nullptr, &slot);
    ASSERT_NE(subdirs, nullptr);
    EXPECT_EQ(Drain(subdirs, slot, Take::kFullPaths), Names{"sub"});

    fs::current_path(previous);
}

// The empty directory text is a present, empty base directory: the search
// lists the root and full paths begin with '/'.
TEST_F(FenumTest, EmptyDirectoryTextListsTheRoot) {
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenSubdirs("", &slot);
    ASSERT_NE(enumerator, nullptr);
    ASSERT_NE(enumerator->base_directory, nullptr);
    EXPECT_STREQ(enumerator->base_directory, "");
    int seen = 0;
    for (; slot != nullptr && seen < kMaxSteps; FENUM_Next(enumerator, &slot), ++seen) {
        std::string name = NameOf(slot);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(FullPathOf(slot), "/" + name);
        EXPECT_TRUE(fs::is_directory("/" + name)) << name;
    }
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, kMaxSteps);
    FENUM_Close(enumerator);
}

// ---- places with nothing to hand out ----

enum class Kind { kFiles, kSubdirs, kPattern };

void PrintTo(Kind kind, std::ostream *out) {
    *out << (kind == Kind::kFiles ? "files" : kind == Kind::kSubdirs ? "subdirs" : "pattern");
}

FileEnumerator *Open(Kind kind, const char *directory, FileInfo **slot) {
    switch (kind) {
    case Kind::kFiles: return FENUM_OpenFiles(directory, ".dll", slot);
    case Kind::kSubdirs: return FENUM_OpenSubdirs(directory, slot);
    case Kind::kPattern: return FENUM_OpenPattern(directory, "*", slot);
    }
    return nullptr;
}

class EveryKind : public FenumTest, public ::testing::WithParamInterface<Kind> {
protected:
    void Populate() const {
        dir_.MakeFile("a.dll");
        dir_.MakeDir("sub");
    }
};

TEST_P(EveryKind, MissingDirectoryReturnsNoneAndClearsTheSlot) {
    FileInfo *slot = Sentinel();
    std::string missing = dir_.PathOf("missing");
    EXPECT_EQ(Open(GetParam(), missing.c_str(), &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
}

TEST_P(EveryKind, OpenWithoutSlotReturnsNone) {
    Populate();
    EXPECT_EQ(Open(GetParam(), dir_.Str().c_str(), nullptr), nullptr);
}

TEST_P(EveryKind, NextAfterTheEndKeepsReturningZeroAndClearingTheSlot) {
    Populate();
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = Open(GetParam(), dir_.Str().c_str(), &slot);
    ASSERT_NE(enumerator, nullptr);
    for (int step = 0; slot != nullptr && step < kMaxSteps; ++step) FENUM_Next(enumerator, &slot);
    ASSERT_EQ(slot, nullptr);
    for (int again = 0; again < 3; ++again) {
        slot = Sentinel();
        EXPECT_EQ(FENUM_Next(enumerator, &slot), 0);
        EXPECT_EQ(slot, nullptr);
    }
    FENUM_Close(enumerator);
}

// Every step hands out the one FileInfo inside the enumerator.
TEST_P(EveryKind, EveryStepHandsOutTheSameFileInfo) {
    Populate();
    dir_.MakeFile("b.dll");
    dir_.MakeDir("sub2");
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = Open(GetParam(), dir_.Str().c_str(), &slot);
    ASSERT_NE(enumerator, nullptr);
    int steps = 0;
    for (; slot != nullptr && steps < kMaxSteps; FENUM_Next(enumerator, &slot), ++steps) {
        EXPECT_EQ(slot, &enumerator->info);
        EXPECT_EQ(slot->owner, enumerator);
    }
    EXPECT_GE(steps, 2);
    EXPECT_LT(steps, kMaxSteps);
    FENUM_Close(enumerator);
}

INSTANTIATE_TEST_SUITE_P(FenumKinds, EveryKind, ::testing::Values(Kind::kFiles, Kind::kSubdirs, Kind::kPattern),
                         zqtest::PrintedName());

TEST_F(FenumTest, DirectoryWithoutAcceptedEntryReturnsNone) {
    dir_.MakeFile("readme.txt");
    dir_.MakeDir("b.dll");
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
    std::string empty = dir_.PathOf("b.dll");
    slot = Sentinel();
    EXPECT_EQ(FENUM_OpenSubdirs(empty.c_str(), &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
}

// The scan keeps a subdirectory listing open while it lists deeper levels.
TEST_F(FenumTest, SeveralEnumeratorsRunIndependently) {
    dir_.MakeFile("a.dll");
    dir_.MakeFile("b.dll");
    dir_.MakeDir("s1");
    dir_.MakeDir("s2");
    FileInfo *file = nullptr;
    FileInfo *subdir = nullptr;
    FileEnumerator *files = FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &file);
    FileEnumerator *subdirs = FENUM_OpenSubdirs(dir_.Str().c_str(), &subdir);
    ASSERT_NE(files, nullptr);
    ASSERT_NE(subdirs, nullptr);
    Names seen_files, seen_subdirs;
    for (int step = 0; (file != nullptr || subdir != nullptr) && step < kMaxSteps; ++step) {
        if (file != nullptr) seen_files.push_back(NameOf(file));
        if (subdir != nullptr) seen_subdirs.push_back(NameOf(subdir));
        FENUM_Next(files, &file);
        FENUM_Next(subdirs, &subdir);
    }
    FENUM_Close(subdirs);
    FENUM_Close(files);
    EXPECT_EQ(Sorted(seen_files), Sorted({"a.dll", "b.dll"}));
    EXPECT_EQ(Sorted(seen_subdirs), Sorted({"s1", "s2"}));
}

// ---- records that fail their self check ----

class FenumSelfCheck : public FenumTest {
protected:
    void SetUp() override {
        FenumTest::SetUp();
        dir_.MakeFile("a.dll");
        dir_.MakeFile("b.dll");
        enumerator_ = FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &first_);
        ASSERT_NE(enumerator_, nullptr);
    }
    void TearDown() override {
        FENUM_Close(enumerator_);
        FenumTest::TearDown();
    }

    // The real enumerator must be untouched by whatever was refused: it still
    // steps to its second entry.
    void ExpectRealEnumeratorStillWorks() {
        EXPECT_EQ(enumerator_->self, enumerator_);
        FileInfo *slot = nullptr;
        EXPECT_EQ(FENUM_Next(enumerator_, &slot), 1);
        EXPECT_EQ(slot, &enumerator_->info);
        EXPECT_EQ(FENUM_Next(enumerator_, &slot), 0);
    }

    // Makes a byte copy pass the self check at its own address.
    static void Rehome(FileEnumerator *copy) {
        copy->self = copy;
        copy->info.self = &copy->info;
        copy->info.owner = copy;
    }

    FileEnumerator *enumerator_ = nullptr;
    FileInfo *first_ = nullptr;
};

void ExpectRefused(FileEnumerator *enumerator, FileInfo *info) {
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_Next(enumerator, &slot), 0);
    EXPECT_EQ(slot, Sentinel()) << "a refused Next must leave the slot alone";
    char area[8] = "keep";
    EXPECT_EQ(FENUM_GetFullPath(info, area, sizeof area), 0);
    EXPECT_EQ(FENUM_GetName(info, area, sizeof area), 0);
    EXPECT_STREQ(area, "keep");
    // A Close that accepted these would end a search it does not own and free
    // memory that is not a pool block, which the sanitizer build reports.
    FENUM_Close(enumerator);
}

TEST_F(FenumSelfCheck, NullRecordsAreRefused) {
    ExpectRefused(nullptr, nullptr);
    ExpectRealEnumeratorStillWorks();
}

TEST_F(FenumSelfCheck, RecordsOfTheOtherKindAreRefused) {
    ExpectRefused(reinterpret_cast<FileEnumerator *>(&enumerator_->info), reinterpret_cast<FileInfo *>(enumerator_));
    ExpectRealEnumeratorStillWorks();
}

// A stale byte copy (what a moved or reused record looks like): its self
// references name another address.
TEST_F(FenumSelfCheck, CopyAtAnotherAddressIsRefused) {
    FileEnumerator copy = *enumerator_;
    ExpectRefused(&copy, &copy.info);
    ExpectRealEnumeratorStillWorks();
}

// What a closed enumerator holds before its memory goes back to the pool,
// re-created in memory that stays valid: cleared self references and tags.
TEST_F(FenumSelfCheck, ReleasedRecordIsRefused) {
    FileEnumerator copy = *enumerator_;
    Rehome(&copy);
    MarkRecordDead(&copy);
    MarkRecordDead(&copy.info);
    ExpectRefused(&copy, &copy.info);
    ExpectRealEnumeratorStillWorks();
}

TEST_F(FenumSelfCheck, InfoWithoutOwnerIsRefused) {
    FileInfo orphan = enumerator_->info;
    orphan.self = &orphan;
    orphan.owner = nullptr;
    char area[8] = "keep";
    EXPECT_EQ(FENUM_GetFullPath(&orphan, area, sizeof area), 0);
    EXPECT_EQ(FENUM_GetName(&orphan, area, sizeof area), 0);
    EXPECT_STREQ(area, "keep");
}

// An enumerator whose search is no longer open hands nothing out.
TEST_F(FenumSelfCheck, EnumeratorWithoutSearchHandsNothingOut) {
    FileEnumerator copy = *enumerator_;
    Rehome(&copy);
    copy.search_handle = zqplatform::kNoSearch;
    copy.first_entry = 1;  // even an entry that looks unread is not handed out
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_Next(&copy, &slot), 0);
    EXPECT_EQ(slot, nullptr);
    char area[8] = "keep";
    EXPECT_EQ(FENUM_GetFullPath(&copy.info, area, sizeof area), 0);
    EXPECT_EQ(FENUM_GetName(&copy.info, area, sizeof area), 0);
    EXPECT_STREQ(area, "keep");
    // copy is not closed: it shares its copies with the real enumerator.
    ExpectRealEnumeratorStillWorks();
}

// ---- handing text out into caller areas ----

// Stand-ins for sizes that depend on the text: its length + 1, its length.
constexpr int kWhole = 100000;
constexpr int kWholeLessOne = 100001;

struct AreaCase {
    int size;
    int expected_result;
    int kept;  // characters of the text expected in the area; -1: area untouched
};

void PrintTo(const AreaCase &c, std::ostream *out) {
    if (c.size == kWhole) *out << "size-whole";
    else if (c.size == kWholeLessOne) *out << "size-whole-less-one";
    else *out << "size" << c.size;
}

class CallerArea : public FenumTest, public ::testing::WithParamInterface<AreaCase> {
protected:
    // Runs one operation on an area with a guard zone behind size.
    void Check(int (*operation)(FileInfo *, char *, int), const std::string &text) {
        dir_.MakeFile("a.dll");
        FileInfo *slot = nullptr;
        FileEnumerator *enumerator = FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &slot);
        ASSERT_NE(enumerator, nullptr);
        const AreaCase &c = GetParam();
        int size = c.size == kWhole          ? static_cast<int>(text.size()) + 1
                   : c.size == kWholeLessOne ? static_cast<int>(text.size())
                                             : c.size;
        std::string area(kFullPathArea + 16, 'Z');
        EXPECT_EQ(operation(slot, area.data(), size), c.expected_result);
        FENUM_Close(enumerator);

        if (c.kept < 0) {
            EXPECT_EQ(area, std::string(area.size(), 'Z'));
            return;
        }
        size_t kept = c.kept == kWhole ? text.size() : c.kept == kWholeLessOne ? text.size() - 1 : c.kept;
        EXPECT_EQ(std::string(area.c_str()), text.substr(0, kept));
        EXPECT_EQ(area.substr(size), std::string(area.size() - size, 'Z')) << "wrote past size";
    }
};

TEST_P(CallerArea, FullPath) { Check(FENUM_GetFullPath, dir_.Str() + "/a.dll"); }

TEST_P(CallerArea, Name) { Check(FENUM_GetName, "a.dll"); }

INSTANTIATE_TEST_SUITE_P(FenumSizes, CallerArea,
                         ::testing::Values(AreaCase{-1, 0, -1}, AreaCase{0, 0, -1}, AreaCase{1, 1, 0},
                                           AreaCase{3, 1, 2}, AreaCase{kWholeLessOne, 1, kWholeLessOne},
                                           AreaCase{kWhole, 1, kWhole},
                                           AreaCase{static_cast<int>(kFullPathArea), 1, kWhole}),
                         zqtest::PrintedName());

TEST_F(FenumTest, NoAreaIsRefused) {
    dir_.MakeFile("a.dll");
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &slot);
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(FENUM_GetFullPath(slot, nullptr, 10), 0);
    EXPECT_EQ(FENUM_GetName(slot, nullptr, 10), 0);
    FENUM_Close(enumerator);
}

// ---- input that does not fit its area ----

// A real directory whose path is exactly length characters long.
std::string MakeDirectoryOfLength(const ScratchDir &dir, size_t length) {
    std::string path = dir.Str();
    while (length - path.size() > 201) path += "/" + std::string(150, 'e');
    path += "/" + std::string(length - path.size() - 1, 'd');
    fs::create_directories(path);
    return path;
}

struct LengthCase {
    const char *label;
    Kind kind;
    size_t longest;  // the longest directory whose search pattern fits 260
};

void PrintTo(const LengthCase &c, std::ostream *out) { *out << c.label; }

class PatternArea : public FenumTest, public ::testing::WithParamInterface<LengthCase> {};

// Longer directories must fail outright, even though they exist and hold what
// the listing looks for: a pattern cut to fit would name another place (cut
// to "<directory>\*" a file listing would take every file; cut to
// "<directory>" a subdirectory listing would find the directory itself).
TEST_P(PatternArea, LongestDirectoryOpensLongerOnesFail) {
    const size_t longest = GetParam().longest;
    for (size_t length = longest; length <= longest + 4; ++length) {
        std::string directory = MakeDirectoryOfLength(dir_, length);
        ASSERT_EQ(directory.size(), length);
        fs::create_directory(directory + "/sub");
        std::ofstream(directory + "/a.dll") << "x";

        FileInfo *slot = Sentinel();
        FileEnumerator *enumerator = Open(GetParam().kind, directory.c_str(), &slot);
        if (length == longest) {
            ASSERT_NE(enumerator, nullptr) << length;
            EXPECT_EQ(FullPathOf(slot).compare(0, length + 1, directory + "/"), 0);
            FENUM_Close(enumerator);
        } else {
            EXPECT_EQ(enumerator, nullptr) << length;
            EXPECT_EQ(slot, nullptr);
            FENUM_Close(enumerator);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FenumKinds, PatternArea,
                         ::testing::Values(LengthCase{"Files", Kind::kFiles, 253},
                                           LengthCase{"Subdirs", Kind::kSubdirs, 257},
                                           LengthCase{"Pattern", Kind::kPattern, 257}),
                         [](const ::testing::TestParamInfo<LengthCase> &param) { return param.param.label; });

TEST_F(FenumTest, OverlongPatternOrExtensionFails) {
    dir_.MakeFile("a.dll");
    std::string long_text = "*" + std::string(300, 'x');
    FileInfo *slot = Sentinel();
    EXPECT_EQ(FENUM_OpenPattern(dir_.Str().c_str(), long_text.c_str(), &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
    std::string long_extension = "." + std::string(300, 'x');
    slot = Sentinel();
    EXPECT_EQ(FENUM_OpenFiles(dir_.Str().c_str(), long_extension.c_str(), &slot), nullptr);
    EXPECT_EQ(slot, nullptr);
}

// No open can make a full path longer than 1023 characters today (the pattern
// area bounds the directory), so the base directory is swapped for a longer
// text for the duration of the check.
TEST_F(FenumTest, FullPathThatDoesNotFitItsAreaFailsWithAnEmptyArea) {
    dir_.MakeFile("a.dll");
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenFiles(dir_.Str().c_str(), ".dll", &slot);
    ASSERT_NE(enumerator, nullptr);
    char *own_base = enumerator->base_directory;
    const size_t name_and_joint = std::strlen("/a.dll");
    for (size_t base_length : {kFullPathArea - 1 - name_and_joint, kFullPathArea - name_and_joint}) {
        std::string base(base_length, 'b');
        enumerator->base_directory = base.data();
        std::string area(2 * kFullPathArea, 'Z');
        int result = FENUM_GetFullPath(slot, area.data(), static_cast<int>(area.size()));
        if (base_length + name_and_joint < kFullPathArea) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(std::string(area.c_str()), base + "/a.dll");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(area[0], '\0');
        }
    }
    enumerator->base_directory = own_base;
    FENUM_Close(enumerator);
}

// ---- separators ----

struct SeparatorCase {
    int mode;
    const char *input;
    const char *expected;
};

void PrintTo(const SeparatorCase &c, std::ostream *out) { *out << "mode" << c.mode << "-" << SafeText(c.input); }

class Separators : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(Separators, ConvertsInPlace) {
    std::string text = GetParam().input;
    ConvertSeparators(text.data(), GetParam().mode);
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(FenumModes, Separators,
                         ::testing::Values(SeparatorCase{1, "a\\b/c\\\\d", "a/b/c//d"},
                                           SeparatorCase{0, "a/b\\c//d", "a\\b\\c\\\\d"},
                                           SeparatorCase{2, "/x/", "\\x\\"}, SeparatorCase{-1, "/x\\", "\\x\\"},
                                           SeparatorCase{1, "", ""},
                                           SeparatorCase{0, "no separators", "no separators"}),
                         zqtest::PrintedName());

// Conversion stops at the terminator.
TEST(FenumSeparators, StopsAtTheTerminator) {
    char text[] = "a/\0/b";
    ConvertSeparators(text, 0);
    EXPECT_EQ(std::string(text, sizeof text - 1), std::string("a\\\0/b", 5));
}

}  // namespace
