// Settings files under real faults: a directory the writer may not write to,
// a disk that fills up, a settings path that becomes a directory, special
// files in place of settings files, and contents no settings editor would
// write. Whatever happens, the file on disk stays the old one or becomes the
// new one, whole, a failed write says so, and nothing the user wrote is lost.
// (Each step of the replacement failing in turn is shown through the
// platform seam in tests/datamgr.)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_util.h"
#include "privilege.h"
#include "zqdatamgr.h"
#include "zqtest.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> EntriesOf(const fs::path &directory) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// A settings file with one key, read and changed in memory, not yet written.
struct PendingChange {
    SettingsFile file = nullptr;
    explicit PendingChange(const std::string &path, const std::string &new_value = "new") {
        file = TEXTIO_ReadFile(path.c_str());
        EXPECT_NE(file, nullptr) << path;
        EXPECT_EQ(TEXTIO_SetValue(file, "s", "k", new_value.c_str()), 1);
    }
    ~PendingChange() { TEXTIO_FreeTextFile(file); }
    PendingChange(const PendingChange &) = delete;
    PendingChange &operator=(const PendingChange &) = delete;
};

constexpr const char *kOld = "[s]\nk=old\n";

// ---- writes that fail ----

// The directory may not be written to (the file itself may): the temporary
// file cannot be made, the write reports failure, and the file stays as it
// was. As root permissions do not apply, so the writer is a child that has
// given up root's privileges.
TEST(HostileSettings, ReadOnlyDirectoryKeepsTheOldFile) {
    zqtest::ScratchDir dir;
    fs::path locked = dir.Path() / "locked";
    fs::create_directory(locked);
    std::string path = (locked / "plugin.ini").string();
    zqtest::WriteFile(path, kOld);
    fs::permissions(path, fs::perms::all);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    hostile::OpenToEveryone(dir.Path());
    if (geteuid() != 0) fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);

    hostile::ChildRun run = hostile::RunInChild(
        [&](std::string &output) {
            PendingChange change(path);
            output = std::to_string(TEXTIO_WriteFile(change.file, 0));
        },
        true);
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add);
    if (run.exit_code == hostile::kCouldNotDropRoot) ZQ_SKIP_WITHOUT_PRIVILEGE("cannot give up root's privileges here");
    ASSERT_TRUE(run.exited_normally) << "signal " << run.signal;
    EXPECT_EQ(run.output, "0") << "the write reports failure";
    EXPECT_EQ(zqtest::ReadFile(path), kOld);
    EXPECT_EQ(EntriesOf(locked), std::set<std::string>{"plugin.ini"});
}

// The disk fills up part-way through the new file (a file-size limit makes
// the write fail as a full disk does). The old file stays, no temporary file
// is left, and the change is still pending: once there is room it is written.
TEST(HostileSettings, FullDiskKeepsTheOldFileAndTheChangePending) {
    zqtest::ScratchDir dir;
    std::string path = dir.Str() + "/plugin.ini";
    zqtest::WriteFile(path, kOld);
    const std::string big(64 * 1024, 'v');

    hostile::ChildRun run = hostile::RunInChild(
        [&](std::string &output) {
            PendingChange change(path, big);
            signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            rlimit full = limit;
            full.rlim_cur = 4096;
            setrlimit(RLIMIT_FSIZE, &full);
            output = std::to_string(TEXTIO_WriteFile(change.file, 0));
            output += " " + zqtest::ReadFile(path);
            setrlimit(RLIMIT_FSIZE, &limit);
            output += " " + std::to_string(TEXTIO_WriteFile(change.file, 0));
        },
        false);
    ASSERT_TRUE(run.exited_normally) << "signal " << run.signal;
    EXPECT_EQ(run.output, std::string("0 ") + kOld + " 1");
    EXPECT_EQ(zqtest::ReadFile(path), "[s]\nk=" + big + "\n");
    EXPECT_EQ(EntriesOf(dir.Path()), std::set<std::string>{"plugin.ini"});
}

// Between the read and the write, someone puts a directory where the file
// was. The write fails and leaves the directory and what it holds alone.
TEST(HostileSettings, SettingsPathReplacedByADirectoryIsLeftAlone) {
    zqtest::ScratchDir dir;
    fs::path path = dir.Path() / "plugin.ini";
    zqtest::WriteFile(path, kOld);
    PendingChange change(path.string());
    fs::remove(path);
    fs::create_directory(path);
    zqtest::WriteFile(path / "inside.txt", "mine");
    EXPECT_EQ(TEXTIO_WriteFile(change.file, 0), 0);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(zqtest::ReadFile(path / "inside.txt"), "mine");
    EXPECT_EQ(EntriesOf(dir.Path()), std::set<std::string>{"plugin.ini"});
    EXPECT_EQ(EntriesOf(path), std::set<std::string>{"inside.txt"});
}

// ---- settings files that are no regular file, met by the manager ----

struct SpecialIni {
    const char *label;
    void (*make)(const fs::path &ini);
    bool (*unchanged)(const fs::path &ini);
};

void PrintTo(const SpecialIni &special, std::ostream *out) { *out << special.label; }

class SpecialSettingsFile : public ::testing::TestWithParam<SpecialIni> {};

// The plugin loads without its settings (none can be read, so none may be
// written), its reads fall back to nothing, and neither the load nor
// PIMGR_Exit waits on a FIFO or touches what stands at the settings path.
TEST_P(SpecialSettingsFile, PluginLoadsAndTheSpecialFileIsLeftAlone) {
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "alpha.dll");
    fs::path ini = dir.Path() / "alpha.ini";
    GetParam().make(ini);
    static int stored = -1;
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        char value[16] = "untouched";
        stored = PIMGR_SetKeyValue(self, nullptr, "key", "value") +
                 PIMGR_GetKeyValue(self, nullptr, "key", value, sizeof value, "default");
        return 1;
    });
    alarm(60);
    ASSERT_EQ(PIMGR_LoadByName(plugin.c_str()), 1);
    EXPECT_EQ(stored, 0) << "no settings can be stored or read";
    PIMGR_Exit();
    alarm(0);
    EXPECT_TRUE(GetParam().unchanged(ini));
}

const SpecialIni kSpecialInis[] = {
    {"Directory",
     [](const fs::path &ini) {
         fs::create_directory(ini);
         zqtest::WriteFile(ini / "inside.txt", "mine");
     },
     [](const fs::path &ini) { return fs::is_directory(ini) && zqtest::ReadFile(ini / "inside.txt") == "mine"; }},
    {"Fifo", [](const fs::path &ini) { hostile::MakeFifo(ini); }, [](const fs::path &ini) { return fs::is_fifo(ini); }},
    {"Socket", [](const fs::path &ini) { hostile::MakeSocket(ini); },
     [](const fs::path &ini) { return fs::is_socket(ini); }},
    {"LinkToCharacterDevice", [](const fs::path &ini) { fs::create_symlink("/dev/null", ini); },
     [](const fs::path &ini) { return fs::is_symlink(ini) && fs::read_symlink(ini) == "/dev/null"; }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, SpecialSettingsFile, ::testing::ValuesIn(kSpecialInis),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- contents no settings editor would write ----

struct OddContents {
    const char *label;
    std::string bytes;
};

void PrintTo(const OddContents &odd, std::ostream *out) { *out << odd.label; }

std::string ManyLines(int count) {
    std::string text = "[many]\n";
    for (int i = 0; i < count; ++i) text += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
    return text;
}

class OddSettingsContents : public ::testing::TestWithParam<OddContents> {};

// The plugin adds a setting of its own through a default. Its section is
// not in the file, so the addition goes to the end: everything the file held
// before is kept byte for byte in front of it.
TEST_P(OddSettingsContents, SurviveARunThatAddsASetting) {
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "alpha.dll");
    fs::path ini = dir.Path() / "alpha.ini";
    const std::string &original = GetParam().bytes;
    zqtest::WriteFile(ini, original);
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        char value[16];
        return PIMGR_GetKeyValue(self, nullptr, "added", value, sizeof value, "by plugin");
    });
    ASSERT_EQ(PIMGR_LoadByName(plugin.c_str()), 1);
    PIMGR_Exit();

    std::string written = zqtest::ReadFile(ini);
    ASSERT_GE(written.size(), original.size());
    EXPECT_TRUE(written.compare(0, original.size(), original) == 0) << "the old contents were changed";
    std::string tail = written.substr(original.size());
    EXPECT_NE(tail.find("[alpha]"), std::string::npos) << tail;
    EXPECT_NE(tail.find("added=by plugin"), std::string::npos) << tail;

    SettingsFile reread = TEXTIO_ReadFile(ini.c_str());
    char value[16] = "";
    EXPECT_EQ(TEXTIO_GetValue(reread, "alpha", "added", value, sizeof value), 1);
    EXPECT_STREQ(value, "by plugin");
    TEXTIO_FreeTextFile(reread);
}

const OddContents kOddContents[] = {
    {"Empty", ""},
    {"NulBytes", std::string("[s]\nk=a\0b\n\0\0\0\n[t\0]\n", 18)},
    {"LoneCarriageReturns", "[s]\rk=v\r; note\r"},
    {"MixedLineEndings", "[s]\r\nk=v\nl=w\rm=x\r\n"},
    {"ByteOrderMarkAndNoFinalLineBreak", "\xEF\xBB\xBF[s]\nk=v"},
    {"Invalid8Bit", "[\xff\xfe]\n\x80\x81=\xc3\x28\n\xe9t\xe9=\xa0\n"},
    {"UnterminatedSectionAndEmptyKey", "[unterminated\n=no key\n[]\n=\n"},
    {"DuplicateSectionsAndKeys", "[s]\nk=1\nk=2\n[S]\nk=3\n"},
    {"AlmostOurSection", "[alpha\n[ alpha.x ]\n;[alpha]\n[alpha]] x\n"},
    {"OneMegabyteLine", "[s]\nk=" + std::string(1 << 20, 'x') + "\n"},
    {"HundredThousandKeys", ManyLines(100000)},
    {"OnlyBlanks", " \t \n\t\n   "},
};

INSTANTIATE_TEST_SUITE_P(Hostile, OddSettingsContents, ::testing::ValuesIn(kOddContents),
                         [](const auto &info) { return std::string(info.param.label); });

// A hand-written line "[odd=x" is the key "[odd" (it does not end in ']').
// Setting its value to one that ends in ']' must not turn the line into a
// section header, which would lose the key and move the keys after it into
// another section.
TEST(HostileSettings, KeyBeginningWithABracketKeepsItsLineAKey) {
    zqtest::ScratchDir dir;
    fs::path path = dir.Path() / "plugin.ini";
    zqtest::WriteFile(path, "[s]\n[odd = x\nafter=1\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    // With a ']' anywhere its line would read as a header, quoted or not.
    ASSERT_EQ(TEXTIO_SetValue(file, "s", "[odd", "y]"), 0);
    ASSERT_EQ(TEXTIO_SetValue(file, "s", "[odd", "y"), 1);
    ASSERT_EQ(TEXTIO_WriteFile(file, 0), 1);
    TEXTIO_FreeTextFile(file);

    SettingsFile reread = TEXTIO_ReadFile(path.c_str());
    char value[16] = "";
    EXPECT_EQ(TEXTIO_GetValue(reread, "s", "[odd", value, sizeof value), 1) << zqtest::ReadFile(path);
    EXPECT_STREQ(value, "y");
    EXPECT_EQ(TEXTIO_GetValue(reread, "s", "after", value, sizeof value), 1) << zqtest::ReadFile(path);
    EXPECT_STREQ(value, "1");
    TEXTIO_FreeTextFile(reread);
}

// A run that reads its settings and changes nothing does not rewrite the
// file at all: a file the user is editing meanwhile is not replaced.
TEST(HostileSettings, RunThatChangesNothingLeavesTheFileAsItIs) {
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "alpha.dll");
    fs::path ini = dir.Path() / "alpha.ini";
    zqtest::WriteFile(ini, "[alpha]\nkey=kept\n");
    struct stat before {};
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    static std::string seen;
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        char value[16] = "";
        PIMGR_GetKeyValue(self, nullptr, "key", value, sizeof value, "default");
        seen = value;
        return 1;
    });
    ASSERT_EQ(PIMGR_LoadByName(plugin.c_str()), 1);
    zqtest::WriteFile(ini, "[alpha]\nkey=edited meanwhile\n");
    PIMGR_Exit();
    EXPECT_EQ(seen, "kept");
    EXPECT_EQ(zqtest::ReadFile(ini), "[alpha]\nkey=edited meanwhile\n");
    struct stat after {};
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
