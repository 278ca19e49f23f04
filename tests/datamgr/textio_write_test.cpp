// Writing settings files: when nothing is written, what a new file looks
// like, and what a replacement keeps of the old file.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::ScratchDir;
using datamgr_test::StatOf;
using datamgr_test::WriteBytes;

SettingsFile OpenWithChange(const std::string &path) {
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    EXPECT_NE(nullptr, file);
    EXPECT_EQ(1, TEXTIO_AddSection(file, "s"));
    EXPECT_EQ(1, TEXTIO_AddKey(file, "s", "k", "v"));
    return file;
}

TEST(TextioWriteFile, MissingFileWithoutChangesIsNotCreated) {
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    char buffer[4];
    EXPECT_EQ(0, TEXTIO_GetValue(file, "s", "k", buffer, sizeof buffer));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(dir.Entries().empty());
    TEXTIO_FreeTextFile(file);
}

class TextioNewFile : public ::testing::TestWithParam<mode_t> {};

TEST_P(TextioNewFile, IsCreatedWithLfAndTheUmasksPermissions) {
    mode_t umask_value = GetParam();
    mode_t previous = umask(umask_value);
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    ASSERT_EQ(1, TEXTIO_AddKey(file, "", "top", "1"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    umask(previous);
    EXPECT_EQ("top=1\n[s]\nk=v\n", ReadBytes(path));
    EXPECT_EQ(0666 & ~umask_value, StatOf(path).st_mode & 07777);
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

INSTANTIATE_TEST_SUITE_P(TextioUmasks, TextioNewFile, ::testing::Values(022, 077, 002));

TEST(TextioWriteFile, MissingDirectoryFailsAndCreatesNothing) {
    ScratchDir dir;
    std::string path = dir.File("no-such-dir/plugin.ini");
    SettingsFile file = OpenWithChange(path);
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(dir.Entries().empty());
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, NonzeroFlagsAreRefused) {
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 1));
    EXPECT_TRUE(dir.Entries().empty());
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ("[s]\nk=v\n", ReadBytes(path));
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, TargetTurnedDirectoryFailsAndLeavesNoTemporaryFile) {
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    SettingsFile file = OpenWithChange(path);
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

class TextioPermission : public ::testing::TestWithParam<mode_t> {};

TEST_P(TextioPermission, ReplacementKeepsTheOriginalsPermissions) {
    mode_t mode = GetParam();
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    ino_t old_inode = StatOf(path).st_ino;
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    struct stat after = StatOf(path);
    EXPECT_NE(old_inode, after.st_ino) << "the file must be replaced, not rewritten in place";
    EXPECT_EQ(mode, after.st_mode & 07777);
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(path));
    TEXTIO_FreeTextFile(file);
}

INSTANTIATE_TEST_SUITE_P(TextioModes, TextioPermission, ::testing::Values(0600, 0640, 0604, 0755, 0444, 0660));

TEST(TextioWriteFile, SymbolicLinkStaysAndItsTargetIsReplaced) {
    ScratchDir dir;
    ASSERT_EQ(0, mkdir(dir.File("real").c_str(), 0755));
    WriteBytes(dir.File("real/plugin.ini"), "[s]\nk=old\n");
    std::string link = dir.File("plugin.ini");
    ASSERT_EQ(0, symlink("real/plugin.ini", link.c_str()));
    SettingsFile file = TEXTIO_ReadFile(link.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(dir.File("real/plugin.ini")));
    EXPECT_EQ((std::set<std::string>{"plugin.ini", "real"}), dir.Entries());
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, DanglingLinkCreatesItsTarget) {
    ScratchDir dir;
    std::string link = dir.File("plugin.ini");
    ASSERT_EQ(0, symlink(dir.File("target.ini").c_str(), link.c_str()));
    SettingsFile file = OpenWithChange(link);
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
    EXPECT_EQ("[s]\nk=v\n", ReadBytes(dir.File("target.ini")));
    TEXTIO_FreeTextFile(file);
}

// The temporary file is named <target>.zq<pid>-<n>.tmp, n counting from 0 in
// each process; files left under those names by a crashed process with the
// same id must neither stop the write nor be touched by it.
TEST(TextioWriteFile, StaleTemporaryFilesDoNotGetInTheWay) {
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    std::set<std::string> expected_entries{"plugin.ini"};
    for (int n = 0; n < 5; ++n) {
        std::string stale = "plugin.ini.zq" + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp";
        WriteBytes(dir.File(stale), "stale");
        expected_entries.insert(stale);
    }
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ("[s]\nk=new\n", ReadBytes(path));
    EXPECT_EQ(expected_entries, dir.Entries());
    for (const std::string &name : expected_entries) {
        if (name != "plugin.ini") {
            EXPECT_EQ("stale", ReadBytes(dir.File(name))) << name;
        }
    }
    TEXTIO_FreeTextFile(file);
}

TEST(TextioWriteFile, LongLinesSurviveARewrite) {
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    std::string comment = "; " + std::string(128 * 1024, 'c') + "\n";
    std::string value(200 * 1024, 'v');
    WriteBytes(path, comment + "[s]\nbig=" + value + "\nk=old\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    std::string bigger = value + value;
    ASSERT_EQ(1, TEXTIO_AddKey(file, "s", "bigger", bigger.c_str()));
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_EQ(comment + "[s]\nbig=" + value + "\nk=new\nbigger=" + bigger + "\n", ReadBytes(path));
    TEXTIO_FreeTextFile(file);
}

TEST(TextioFreeTextFile, DropsChangesWithoutWriting) {
    ScratchDir dir;
    std::string path = dir.File("plugin.ini");
    WriteBytes(path, "[s]\nk=old\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, TEXTIO_SetValue(file, "s", "k", "new"));
    TEXTIO_FreeTextFile(file);
    EXPECT_EQ("[s]\nk=old\n", ReadBytes(path));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir.Entries());
}

}  // namespace
