// Writing settings files: when nothing is written, what a new file looks
// like, and what a replacement keeps of the old file.
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::ScratchDir;
using datamgr_test::StampOf;
using datamgr_test::WriteBytes;
using zqtest::InNewFileForm;
namespace fs = std::filesystem;

// Returns a handle with one pending change, a new [s] with k=v, which the caller must free. The
// section is added first because AddKey fails without it. The checks are EXPECTs since gtest's
// fatal assertions work only in functions that return void. The callers pass a path at which no
// file exists yet.
SettingsFile OpenWithChange(const std::string &path) {
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    EXPECT_NE(nullptr, file);
    EXPECT_EQ(1, TEXTIO_AddSection(file, "s"));
    EXPECT_EQ(1, TEXTIO_AddKey(file, "s", "k", "v"));
    return file;
}

// With nothing changed, WriteFile reports success and leaves the disk alone. The look-up before it
// checks that asking for an absent key does not count as a change.
TEST(TextioWriteFile, MissingFileWithoutChangesIsNotCreated) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    char buffer[4];
    EXPECT_EQ(0, TEXTIO_GetValue(file, "s", "k", buffer, sizeof buffer));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(dir.Entries().empty());
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, NewFileGetsThePlatformsLineEnds) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    // Added after [s] k but expected above the header in the file: keys of the unnamed section
    // belong to the lines before any header.
    ASSERT_EQ(1, TEXTIO_AddKey(file, "", "top", "1"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ(InNewFileForm("top=1\n[s]\nk=v\n"), ReadBytes(path));
    // The directory holds the target and nothing else, so no temporary file was left behind.
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

class TextioNewFile : public ::testing::TestWithParam<unsigned> {};

TEST_P(TextioNewFile, IsCreatedWithTheUmasksPermissions) {
    if (const char *why = zqtest::WhyNoPermissionBits()) GTEST_SKIP() << why;
    unsigned umask_value = GetParam();
    // The umask belongs to the whole process, so the previous one is kept and put back. Nothing
    // between the two SetUmask calls returns early; an ASSERT added there could leave the changed
    // umask to the tests that follow.
    unsigned previous = zqtest::SetUmask(umask_value);
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    zqtest::SetUmask(previous);
    // A new file asks for 0666 and the umask takes bits away: 022 gives 0644, 077 gives 0600 and
    // 002 gives 0664.
    EXPECT_EQ(0666 & ~umask_value, zqtest::PermissionBitsOf(path));
    TEXTIO_FreeTextFile(file);
}

// Named by the umask in octal, as it is usually written.
INSTANTIATE_TEST_SUITE_P(TextioUmasks, TextioNewFile, ::testing::Values(022, 077, 002),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             char name[16];
                             // Padded to three octal digits, so 022 gives "umask022", which is
                             // also a valid gtest name.
                             std::snprintf(name, sizeof name, "umask%03o", info.param);
                             return std::string(name);
                         });

// WriteFile does not create missing parent directories; it fails, although ReadFile gave a handle
// for the same path.
TEST(TextioWriteFile, MissingDirectoryFailsAndCreatesNothing) {
    ScratchDir dir;
    std::string path = dir.PathOf("no-such-dir/plugin.ini");
    SettingsFile file = OpenWithChange(path);
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(dir.Entries().empty());
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, NonzeroFlagsAreRefused) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 1));
    EXPECT_TRUE(dir.Entries().empty());
    // The refused call must not use up the pending change: the same handle still writes it once
    // the flags are zero.
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ(InNewFileForm("[s]\nk=v\n"), ReadBytes(path));
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, TargetTurnedDirectoryFailsAndLeavesNoTemporaryFile) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    // Must come after the handle is opened, since ReadFile gives null for a directory. The write
    // then meets an obstacle that was not there at reading time.
    ASSERT_TRUE(fs::create_directory(path));
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

// What a replacement keeps of the file it replaces: its permission bits
// where files have them, its hidden and system attributes where files have
// those. Each case is checked where its platform has the bits and skipped
// with the reason elsewhere.
struct KeptBits {
    const char *name;
    const char *(*why_not)();  // why the platform has no such bits; nullptr when it has them
    // set and get are a matching pair for one kind of bits, so that a single test body serves both
    // permission bits and file attributes.
    bool (*set)(const std::string &path, unsigned bits);
    unsigned (*get)(const std::string &path);
    unsigned bits;
};

void PrintTo(const KeptBits &c, std::ostream *out) { *out << c.name; }

KeptBits ModeCase(const char *name, unsigned mode) {
    return {name, zqtest::WhyNoPermissionBits, zqtest::SetPermissionBits, zqtest::PermissionBitsOf, mode};
}

KeptBits AttributeCase(const char *name, unsigned attributes) {
    return {name, zqtest::WhyNoFileAttributes, zqtest::SetFileAttributeBits, zqtest::FileAttributeBitsOf, attributes};
}

// Mode0444 shows that a file without write permission is still replaced: on POSIX that takes write
// permission on the directory, not on the file. The read-only attribute on Windows behaves
// differently and has its own test below. NoAttributes expects 0 back, so a bit gained is a
// failure just like a bit lost.
const KeptBits kKeptBits[] = {
    ModeCase("Mode0600", 0600),
    ModeCase("Mode0640", 0640),
    ModeCase("Mode0604", 0604),
    ModeCase("Mode0755", 0755),
    ModeCase("Mode0444", 0444),
    ModeCase("Mode0660", 0660),
    AttributeCase("NoAttributes", 0u),
    AttributeCase("Hidden", zqtest::kHiddenAttribute),
    AttributeCase("System", zqtest::kSystemAttribute),
    AttributeCase("HiddenAndSystem", zqtest::kHiddenAttribute | zqtest::kSystemAttribute),
};

class TextioKeptBits : public ::testing::TestWithParam<KeptBits> {};

TEST_P(TextioKeptBits, ReplacementKeepsTheOriginalsBits) {
    const KeptBits &c = GetParam();
    // Comes before set is called, because the platform may not have the bits at all.
    if (const char *why = c.why_not()) GTEST_SKIP() << why;
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    ASSERT_TRUE(c.set(path, c.bits));
    // Taken before the write so that the file found at the path afterwards can be told from the
    // original.
    zqtest::FileStamp old_file = StampOf(path);
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_FALSE(zqtest::SameFile(old_file, StampOf(path))) << "the file must be replaced, not rewritten in place";
    EXPECT_EQ(c.bits, c.get(path));
    // Compared without InNewFileForm, unlike the tests that create a file: a replacement keeps the
    // line ends the old file had, here plain "\n", on whatever platform it runs.
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(path));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

INSTANTIATE_TEST_SUITE_P(TextioReplacement, TextioKeptBits, ::testing::ValuesIn(kKeptBits),
                         [](const ::testing::TestParamInfo<KeptBits> &info) { return info.param.name; });

// Read-only on Windows means the file is not to be changed: the write fails
// and leaves the file and the directory as they were.
TEST(TextioWriteFile, ReadOnlyAttributeKeepsTheFile) {
    if (const char *why = zqtest::WhyNoFileAttributes()) GTEST_SKIP() << why;
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    ASSERT_TRUE(zqtest::SetFileAttributeBits(path, zqtest::kReadOnlyAttribute));
    // Reading and changing the handle work as usual; only WriteFile meets the attribute.
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ("[s]\nk=old\n", ReadBytes(path));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
    // Clears the attribute and retries with the same handle, without setting the value again, so
    // the second write can only succeed in storing "new" if the failed one kept the change.
    ASSERT_TRUE(zqtest::SetFileAttributeBits(path, 0));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0)) << "the change is still pending";
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(path));
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, SymbolicLinkStaysAndItsTargetIsReplaced) {
    if (const char *why = zqtest::WhyNoSymlinks()) GTEST_SKIP() << why;
    ScratchDir dir;
    ASSERT_TRUE(fs::create_directory(dir.PathOf("real")));
    WriteBytes(dir.PathOf("real/plugin.ini"), "[s]\nk=old\n");
    std::string link = dir.PathOf("plugin.ini");
    // The link's target is relative, so it has to be resolved from the directory that holds the
    // link, not from the current directory of the process.
    fs::create_symlink("real/plugin.ini", link);
    SettingsFile file = TEXTIO_ReadFile(link.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    // Moving a new file onto the link's own path would turn it into a regular file and leave the
    // real one with the old value; this check and the next catch both effects.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(dir.PathOf("real/plugin.ini")));
    EXPECT_EQ((std::set<std::string>{"plugin.ini", "real"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

// A link to nothing reads as a missing file, so OpenWithChange gets a handle. The write must then
// create the file the link names and leave the link in place.
TEST(TextioWriteFile, DanglingLinkCreatesItsTarget) {
    if (const char *why = zqtest::WhyNoSymlinks()) GTEST_SKIP() << why;
    ScratchDir dir;
    std::string link = dir.PathOf("plugin.ini");
    fs::create_symlink(dir.PathOf("target.ini"), link);
    SettingsFile file = OpenWithChange(link);
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(InNewFileForm("[s]\nk=v\n"), ReadBytes(dir.PathOf("target.ini")));
    TEXTIO_FreeTextFile(file);
}

// Files left beside the target by a crashed process (here under the names
// that earlier versions gave their temporary files: <target>.zq<pid>-<n>.tmp)
// must neither stop the write nor be touched by it.
TEST(TextioWriteFile, StaleTemporaryFilesDoNotGetInTheWay) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    // Starts with the target and gains each stale name, so the comparison after the write finds a
    // stale file that was removed as well as a new one left over.
    std::set<std::string> expected_entries{"plugin.ini"};
    for (int n = 0; n < 5; ++n) {
        // Uses this process's own id, as if an id had been given out again after a crash: names
        // built from the id and a counter from 0 would collide with these five.
        std::string stale =
            "plugin.ini.zq" + std::to_string(zqtest::CurrentProcessId()) + "-" + std::to_string(n) + ".tmp";
        WriteBytes(dir.PathOf(stale), "stale");
        expected_entries.insert(stale);
    }
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(path));
    EXPECT_EQ(expected_entries, dir.Entries());
    // Checks the contents too, since a stale file that was overwritten would still be in the list
    // of names.
    for (const std::string &name : expected_entries) {
        if (name != "plugin.ini") {
            EXPECT_EQ("stale", ReadBytes(dir.PathOf(name))) << name;
        }
    }
    TEXTIO_FreeTextFile(file);
}

// Rewrites a file whose comment line (128 KiB) and value (200 KiB) are long, then adds a value of
// 400 KiB, so neither copying old lines nor writing new ones may depend on a fixed line length.
TEST(TextioWriteFile, LongLinesSurviveARewrite) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    std::string comment = "; " + std::string(128 * 1024, 'c') + "\n";
    std::string value(200 * 1024, 'v');
    WriteBytes(path, comment + "[s]\nbig=" + value + "\nk=old\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    std::string bigger = value + value;
    ASSERT_EQ(1, TEXTIO_AddKey(file, "s", "bigger", bigger.c_str()));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    // Also fixes the order: the changed key stays on its line, the added one goes after the last
    // key of its section, and untouched lines come out byte for byte.
    EXPECT_EQ(comment + "[s]\nbig=" + value + "\nk=new\nbigger=" + bigger + "\n", ReadBytes(path));
    TEXTIO_FreeTextFile(file);
}

// Only WriteFile stores changes. Freeing a handle with a pending change discards it, so a caller
// that wants to keep it must write before freeing.
TEST(TextioFreeTextFile, DropsChangesWithoutWriting) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    TEXTIO_FreeTextFile(file);
    EXPECT_EQ("[s]\nk=old\n", ReadBytes(path));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
}

}  // namespace
