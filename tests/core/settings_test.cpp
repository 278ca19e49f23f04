// Plugin settings: sections named after the plugin, defaults added on first
// use, and PIMGR_Exit as the only writer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "zqtest.h"
#include "zqtest_platform.h"

namespace {

// Checks how plugins read and store their settings, which file that happens in, and what can be
// read from such a file without loading the plugin. The fixture puts alpha into a scratch
// directory of its own and loads it, so alpha.ini belongs beside that copy. Changes reach the disk
// only in PIMGR_Exit, so the tests call it before they look at a file, and load alpha again if
// they need a descriptor afterwards. The scan tests work without the fixture, because what stands
// at the settings path has to be there before PIMGR_Init. The last tests compare the file name
// rule and the settings enumeration with what the manager itself does.
class Settings : public ::testing::Test {
protected:
    // Loads alpha while there is no alpha.ini yet; several tests below depend on that.
    void SetUp() override { alpha_ = Load("alpha"); }

    // Finds the descriptor under the fixture's name, so it suits only plugins whose own name
    // equals it. May be called again after PIMGR_Exit to load the plugin anew.
    PluginDescriptor *Load(const char *fixture) {
        path_ = dir_.AddFixture(fixture, std::string(fixture) + ".dll");
        EXPECT_EQ(PIMGR_LoadByName(path_.c_str()), 1);
        return PIMGR_GetPluginByName(fixture);
    }
    std::string Ini() const { return zqtest::ReadFile(dir_.Path() / "alpha.ini"); }
    std::string Get(const char *subsection, const char *key, const char *fallback = nullptr, int *result = nullptr) {
        char value[128] = "";
        int found = PIMGR_GetKeyValue(alpha_, subsection, key, value, sizeof value, fallback);
        if (result != nullptr) *result = found;
        return found ? value : "<none>";
    }

    zqtest::ScratchDir dir_;
    std::string path_;
    PluginDescriptor *alpha_ = nullptr;
};

TEST_F(Settings, MissingKeyWithoutDefaultGivesZeroAndAddsNothing) {
    EXPECT_EQ(Get(nullptr, "missing"), "<none>");
    // Settings are written at this point, so a file that is absent afterwards was never going to
    // be made.
    PIMGR_Exit();
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "alpha.ini"));
}

TEST_F(Settings, DefaultIsAddedOnFirstUseAndPersists) {
    int result = 0;
    EXPECT_EQ(Get(nullptr, "colour", "blue", &result), "blue");
    EXPECT_NE(result, 0);
    // The first call added "blue", so the key now exists and the new default is ignored.
    EXPECT_EQ(Get(nullptr, "colour", "red"), "blue");
    // An empty default is a value too: it is found, and it is written as "empty=".
    EXPECT_EQ(Get(nullptr, "empty", ""), "");
    PIMGR_Exit();
    EXPECT_EQ(Ini(), zqtest::InNewFileForm("[alpha]\ncolour=blue\nempty=\n"));

    // The old descriptor ended with PIMGR_Exit. After the new load "blue" can only come from the
    // file, so "green" is not used.
    alpha_ = Load("alpha");
    EXPECT_EQ(Get(nullptr, "colour", "green"), "blue");
}

TEST_F(Settings, SetCreatesSectionAndKeyOrReplacesTheValue) {
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, "view", "zoom", "2"), 0);
    // The second call must change the value in place: the file below has a single zoom line.
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, "view", "zoom", "3"), 0);
    EXPECT_EQ(Get("view", "zoom"), "3");
    PIMGR_Exit();
    EXPECT_EQ(Ini(), zqtest::InNewFileForm("[alpha.view]\nzoom=3\n"));
}

TEST_F(Settings, NullEmptyAndDottedSubsectionsAreSectionsOfTheirOwn) {
    // These give the sections [alpha], [alpha.], [alpha.a] and [alpha.a.b]: a null subsection adds
    // nothing to the name, while an empty one still adds the dot.
    const char *subsections[] = {nullptr, "", "a", "a.b"};
    for (const char *subsection : subsections) {
        // Each section gets a value of its own under the same key, so any mix-up between sections
        // would show.
        std::string value = subsection == nullptr ? "none" : std::string("<") + subsection + ">";
        ASSERT_NE(PIMGR_SetKeyValue(alpha_, subsection, "key", value.c_str()), 0);
    }
    EXPECT_EQ(Get(nullptr, "key"), "none");
    EXPECT_EQ(Get("", "key"), "<>");
    EXPECT_EQ(Get("a", "key"), "<a>");
    EXPECT_EQ(Get("a.b", "key"), "<a.b>");
    PIMGR_Exit();
    EXPECT_EQ(Ini(), zqtest::InNewFileForm("[alpha]\nkey=none\n\n[alpha.]\nkey=<>\n\n[alpha.a]\nkey=<a>\n\n"
                                           "[alpha.a.b]\nkey=<a.b>\n"));
}

TEST_F(Settings, StoredFileIsReadAtLoad) {
    // Ends the load made by SetUp, which found no file, so that the next one can read the file
    // written here.
    PIMGR_Exit();
    zqtest::WriteFile(dir_.Path() / "alpha.ini", "; by hand\n[alpha]\nlevel=7\n");
    alpha_ = Load("alpha");
    EXPECT_EQ(Get(nullptr, "level", "1"), "7");
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, nullptr, "added", "x"), 0);
    PIMGR_Exit();
    // The stored text stays as it was, comment included, and the new key goes to the end of its
    // section. The file is not a new one, so InNewFileForm is not applied.
    EXPECT_EQ(Ini(), "; by hand\n[alpha]\nlevel=7\nadded=x\n");
}

// A plugin loaded without a settings file sees none for the rest of the run:
// a file that appears later is neither read nor replaced by its shutdown.
TEST_F(Settings, FileAppearingAfterALoadWithoutOneIsNeitherReadNorReplaced) {
    const std::string by_hand = "; by hand\n[alpha]\nlevel=7\n";
    zqtest::WriteFile(dir_.Path() / "alpha.ini", by_hand);
    // Starts at 1, so the 0 checked below has to come from the call.
    int result = 1;
    // Not even the default is handed out: without a settings handle the call gives 0.
    EXPECT_EQ(Get(nullptr, "level", "1", &result), "<none>");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PIMGR_SetKeyValue(alpha_, nullptr, "added", "x"), 0);
    PIMGR_Exit();
    EXPECT_EQ(Ini(), by_hand);
}

TEST_F(Settings, InvalidDescriptorsAreRefused) {
    int not_a_descriptor[8] = {};
    // Still "keep" at the end: a refused call must not copy the default into the buffer either.
    char value[8] = "keep";
    for (auto *plugin :
         {static_cast<PluginDescriptor *>(nullptr), reinterpret_cast<PluginDescriptor *>(not_a_descriptor)}) {
        EXPECT_EQ(PIMGR_GetKeyValue(plugin, nullptr, "k", value, sizeof value, "d"), 0);
        EXPECT_EQ(PIMGR_SetKeyValue(plugin, nullptr, "k", "v"), 0);
    }
    EXPECT_STREQ(value, "keep");
}

// A plugin without a name has no section to keep settings in.
TEST_F(Settings, PluginWithoutNameHasNoSettings) {
    PluginDescriptor *nameless = nullptr;
    path_ = dir_.AddFixture("null_name", "null_name.dll");
    ASSERT_EQ(PIMGR_LoadByName(path_.c_str()), 1);
    // A plugin without a name cannot be looked up by one. The callback overwrites nameless on each
    // call and goes on, so the last plugin visited remains, which is the one loaded after alpha.
    PIMGR_EnumPlugins(
        [](PluginDescriptor *plugin, void *user) {
            *static_cast<PluginDescriptor **>(user) = plugin;
            return 1;
        },
        &nameless);
    char value[8] = "keep";
    EXPECT_EQ(PIMGR_GetKeyValue(nameless, nullptr, "k", value, sizeof value, "d"), 0);
    EXPECT_EQ(PIMGR_SetKeyValue(nameless, nullptr, "k", "v"), 0);
    EXPECT_STREQ(value, "keep");
    PIMGR_Exit();
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "null_name.ini"));
}

TEST_F(Settings, RejectedPluginsSettingsAreNeverWritten) {
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        // Runs during the plugin's init, so the setting is made before the load is given up.
        PIMGR_SetKeyValue(self, nullptr, "k", "v");
        // This 1 does not save the load: the fixture fails all the same, and PIMGR_LoadByName
        // returns 0 below.
        return 1;
    });
    std::string path = dir_.AddFixture("init_fails", "init_fails.dll");
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    PIMGR_Exit();
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "init_fails.ini"));
}

// In a scan, the listing of the plugin's directory says whether its settings
// file is there; it must answer as a look at the path would. Each row is what
// stands at the settings file's path before the scan, what the plugin then
// reads for "key" (default "d"; "<none>": no settings handle), and what
// stands there after the shutdown.
struct AtSettingsPath {
    const char *name;
    // Sets the scene before the scan. Both functions are plain pointers, so the lambdas in the
    // table cannot capture anything.
    void (*make)(const std::filesystem::path &dir);
    const char *seen;
    // Called after PIMGR_Exit, when anything that was to be written is on disk.
    void (*check_after)(const std::filesystem::path &dir);
};

namespace fs = std::filesystem;

// Already holds the key that the test asks for, so no default is added and the file must come out
// unchanged.
const char kStored[] = "[alpha]\nkey=stored\n";

class SettingsInAScan : public ::testing::TestWithParam<AtSettingsPath> {};

TEST_P(SettingsInAScan, PluginSeesWhatALookAtThePathShows) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "alpha.dll");
    dir.AddFixture("beta", "beta.dll");
    // beta always has a proper file beside whatever stands at alpha's path, so an answer given for
    // the wrong name would show.
    zqtest::WriteFile(dir.Path() / "beta.ini", "[beta]\nkey=b\n");
    // Must come before PIMGR_Init, which lists the directory and loads the plugins in one go.
    GetParam().make(dir.Path());
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    PluginDescriptor *alpha = PIMGR_GetPluginByName("alpha");
    ASSERT_NE(alpha, nullptr);
    char value[64] = "";
    // With a settings handle but no such key, the "d" is returned and also kept for the file;
    // without a handle the result is 0.
    int found = PIMGR_GetKeyValue(alpha, nullptr, "key", value, sizeof value, "d");
    EXPECT_EQ(found != 0 ? std::string(value) : "<none>", GetParam().seen);
    char beta_value[64] = "";
    EXPECT_NE(PIMGR_GetKeyValue(PIMGR_GetPluginByName("beta"), nullptr, "key", beta_value, sizeof beta_value, "d"), 0);
    EXPECT_STREQ(beta_value, "b") << "the other plugin's file, listed beside it";
    PIMGR_Exit();
    GetParam().check_after(dir.Path());
}

INSTANTIATE_TEST_SUITE_P(
    Listing, SettingsInAScan,
    ::testing::Values(
        AtSettingsPath{"nothing", [](const fs::path &) {}, "d",
                       [](const fs::path &dir) {
                           // With no file there, the default that was used ends up in a new one.
                           EXPECT_EQ(zqtest::ReadFile(dir / "alpha.ini"), zqtest::InNewFileForm("[alpha]\nkey=d\n"));
                       }},
        AtSettingsPath{"a_settings_file", [](const fs::path &dir) { zqtest::WriteFile(dir / "alpha.ini", kStored); },
                       "stored", [](const fs::path &dir) { EXPECT_EQ(zqtest::ReadFile(dir / "alpha.ini"), kStored); }},
        AtSettingsPath{"a_directory", [](const fs::path &dir) { fs::create_directory(dir / "alpha.ini"); }, "<none>",
                       [](const fs::path &dir) { EXPECT_TRUE(fs::is_directory(dir / "alpha.ini")); }},
#if defined(_WIN32)
        // One name in another letter case: the same file here.
        AtSettingsPath {
            "the_name_in_capitals", [](const fs::path &dir) { zqtest::WriteFile(dir / "ALPHA.INI", kStored); },
                "stored", [](const fs::path &dir) { EXPECT_EQ(zqtest::ReadFile(dir / "alpha.ini"), kStored); }
        }
#else
        // Another file here: it is neither read nor written.
        AtSettingsPath{"the_name_in_capitals",
                       [](const fs::path &dir) { zqtest::WriteFile(dir / "ALPHA.INI", kStored); }, "d",
                       [](const fs::path &dir) {
                           EXPECT_EQ(zqtest::ReadFile(dir / "ALPHA.INI"), kStored);
                           // The plugin found no file of its own, so its default makes a new one
                           // beside the other.
                           EXPECT_EQ(zqtest::ReadFile(dir / "alpha.ini"), zqtest::InNewFileForm("[alpha]\nkey=d\n"));
                       }},
        AtSettingsPath{"a_link_to_a_settings_file",
                       [](const fs::path &dir) {
                           zqtest::WriteFile(dir / "elsewhere.txt", kStored);
                           fs::create_symlink("elsewhere.txt", dir / "alpha.ini");
                       },
                       "stored",
                       [](const fs::path &dir) {
                           // The link itself must survive, and not be replaced by a plain file
                           // with the same text.
                           EXPECT_TRUE(fs::is_symlink(dir / "alpha.ini"));
                           EXPECT_EQ(zqtest::ReadFile(dir / "elsewhere.txt"), kStored);
                       }}
#endif
        ),
    [](const auto &info) { return std::string(info.param.name); });

// --- What a tool reads without a loaded plugin ---------------------------------

struct NameCase {
    // The last dot may stand in a directory name: in "a.d/plugin" it is at index 1, so all from
    // there on is cut and "a.ini" remains.
    const char *path;
    const char *name;  // the settings file the manager uses
};

// The manager's rule: from the last '.' of the whole path on, ".ini".
const NameCase kNameCases[] = {
    {"dir/alpha.dll", "dir/alpha.ini"},
    {"noext", "noext.ini"},
    {"x.tar.dll", "x.tar.ini"},
    {"a.d/plugin", "a.ini"},
    {"", ".ini"},
    {"dir/.dll", "dir/.ini"},
};

TEST(SettingsFileName, LengthOrTheSizeNeededAndNothingWrittenWhenTooSmall) {
    for (const auto &c : kNameCases) {
        std::size_t length = std::strlen(c.name);
        // The size needed includes the terminator. For "noext.ini", which has 9 characters, the
        // answer is 10.
        EXPECT_EQ(PIMGR_GetSettingsFileName(c.path, nullptr, 0), length + 1) << c.path;
        // A null buffer is only a question about the size, even when a size is given with it.
        EXPECT_EQ(PIMGR_GetSettingsFileName(c.path, nullptr, 64), length + 1) << c.path;
        std::string small(length, '#');
        // One byte short: the name would fit but its terminator would not, so the size needed
        // comes back again.
        EXPECT_EQ(PIMGR_GetSettingsFileName(c.path, &small[0], length), length + 1) << c.path;
        EXPECT_EQ(small, std::string(length, '#')) << c.path << ": nothing is written into a buffer too small";
        std::vector<char> exact(length + 1, '#');
        // On success the result is the length without the terminator. A result below the buffer
        // size therefore means success: with 9 characters, size 10 gives 9 and size 9 gives 10.
        EXPECT_EQ(PIMGR_GetSettingsFileName(c.path, exact.data(), exact.size()), length) << c.path;
        EXPECT_STREQ(exact.data(), c.name);
    }
    char buffer[8] = "#";
    // A null path gives 0, which no real path can give, since even an empty one yields the 4
    // characters of ".ini".
    EXPECT_EQ(PIMGR_GetSettingsFileName(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "#");
}

// The name given is the file the manager writes for the plugin.
TEST_F(Settings, TheSettingsFileNameIsTheFileTheManagerWrites) {
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, nullptr, "k", "v"), 0);
    PIMGR_Exit();
    // The first call asks for the size with the terminator; the second fills the buffer and
    // returns one less.
    std::vector<char> name(PIMGR_GetSettingsFileName(path_.c_str(), nullptr, 0));
    ASSERT_EQ(PIMGR_GetSettingsFileName(path_.c_str(), name.data(), name.size()), name.size() - 1);
    EXPECT_EQ(std::string(name.data()), dir_.PathOf("alpha.ini"));
    EXPECT_EQ(zqtest::ReadFile(name.data()), zqtest::InNewFileForm("[alpha]\nk=v\n"));
}

using Entry = std::tuple<std::string, std::string, std::string>;  // section, key, value
using Entries = std::vector<Entry>;

// Copies the three texts into the Entries behind user and returns 1 to go on to the next entry.
int TakeEntry(const char *section, const char *key, const char *value, void *user) {
    static_cast<Entries *>(user)->emplace_back(section, key, value);
    return 1;
}

// Sections of other plugins, of names that only begin like alpha's, and a
// second section of alpha's name (which the settings library never reads)
// among alpha's own.
const char kSharedFile[] =
    "top=0\n[alpha]\na=1\nA=dup\n[ALPHA.View]\nzoom=2\n[alphabet]\nno=1\n[alpha_x]\nno=2\n"
    "[alph]\nno=3\n[alpha.view.deep]\nx=3\n[Alpha]\nlater=4\n[beta]\nno=5\n[alpha.]\ne=6\n";

struct OwnCase {
    const char *plugin_name;
    // In the order of the file; their number is also the expected return value.
    Entries entries;
};

TEST(PluginSettings, VisitsTheSectionsOfThePluginAsTheSettingsLibraryMatchesThem) {
    zqtest::ScratchDir dir;
    std::string file = dir.PathOf("shared.ini");
    zqtest::WriteFile(file, kSharedFile);
    // "A=dup" is missing because keys match in any letter case and the first one counts.
    // [alphabet] and [alpha_x] are left out because no dot follows the name, and the second
    // [Alpha] because only the first section of a name is read.
    const Entries alpha{
        {"alpha", "a", "1"}, {"ALPHA.View", "zoom", "2"}, {"alpha.view.deep", "x", "3"}, {"alpha.", "e", "6"}};
    // Letter case and a leading blank in the plugin's name make no difference. A name with a dot,
    // "alpha.view", owns its section and those below it, and the empty name gets the entries that
    // stand before any section.
    const OwnCase cases[] = {
        {"alpha", alpha},
        {"ALPHA", alpha},
        {" alpha", alpha},
        // "alpha\t.view" is no section of alpha's: only the name alone is trimmed.
        {"alpha\t", {{"alpha", "a", "1"}}},
        {"alph", {{"alph", "no", "3"}}},
        {"alpha.view", {{"ALPHA.View", "zoom", "2"}, {"alpha.view.deep", "x", "3"}}},
        {"gamma", {}},
        {"", {{"", "top", "0"}}},
    };
    for (const auto &c : cases) {
        Entries seen;
        EXPECT_EQ(PIMGR_EnumPluginSettings(file.c_str(), c.plugin_name, &TakeEntry, &seen),
                  static_cast<int>(c.entries.size()))
            << "'" << c.plugin_name << "'";
        EXPECT_EQ(seen, c.entries) << "'" << c.plugin_name << "'";
    }
    EXPECT_EQ(zqtest::ReadFile(file), kSharedFile) << "the file is never written";
}

// Each entry visited is the value the plugin itself reads, and what it does
// not read (the second [Alpha], a key that stands twice) is not visited.
TEST(PluginSettings, EachEntryIsWhatThePluginReads) {
    zqtest::ScratchDir dir;
    std::string path = dir.AddFixture("alpha", "alpha.dll");
    zqtest::WriteFile(dir.Path() / "alpha.ini", kSharedFile);
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    PluginDescriptor *plugin = PIMGR_GetPluginByName("alpha");
    Entries seen;
    PIMGR_EnumPluginSettings(dir.PathOf("alpha.ini").c_str(), "alpha", &TakeEntry, &seen);
    // The same four entries as in alpha's row of the test above.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto &[section, key, value] : seen) {
        // "alpha" has 5 characters, so in a longer section name the dot is at index 5 and the
        // subsection starts at 6: "alpha.view.deep" gives "view.deep", and "alpha." gives an empty
        // string.
        std::string subsection = section.size() > 5 ? section.substr(6) : std::string();
        char read[64] = "";
        // Null stands for [alpha] itself and "" for [alpha.], so the two must not be confused. No
        // default is passed, as it would hide a missing key.
        EXPECT_EQ(PIMGR_GetKeyValue(plugin, section.size() > 5 ? subsection.c_str() : nullptr, key.c_str(), read,
                                    sizeof read, nullptr),
                  1)
            << section << " " << key;
        EXPECT_EQ(read, value) << section << " " << key;
    }
    char later[64] = "";
    // This key stands only in the second [Alpha] section, which the plugin does not see either.
    EXPECT_EQ(PIMGR_GetKeyValue(plugin, nullptr, "later", later, sizeof later, nullptr), 0);
    PIMGR_Exit();
}

// Counts its calls through user and returns 0, which ends the enumeration.
int StopAtOnce(const char *, const char *, const char *, void *user) {
    ++*static_cast<int *>(user);
    return 0;
}

TEST(PluginSettings, StopsWhenToldAndRefusesWhatItCannotRead) {
    zqtest::ScratchDir dir;
    std::string file = dir.PathOf("shared.ini");
    zqtest::WriteFile(file, kSharedFile);
    int calls = 0;
    // The entry at which the callback stopped is counted, so the result is 1 and not 0.
    EXPECT_EQ(PIMGR_EnumPluginSettings(file.c_str(), "alpha", &StopAtOnce, &calls), 1);
    EXPECT_EQ(calls, 1);
    Entries seen;
    // A null file, name or callback and a file that is not there all give 0, without a single call
    // to TakeEntry.
    EXPECT_EQ(PIMGR_EnumPluginSettings(nullptr, "alpha", &TakeEntry, &seen), 0);
    EXPECT_EQ(PIMGR_EnumPluginSettings(file.c_str(), nullptr, &TakeEntry, &seen), 0);
    EXPECT_EQ(PIMGR_EnumPluginSettings(file.c_str(), "alpha", nullptr, &seen), 0);
    EXPECT_EQ(PIMGR_EnumPluginSettings(dir.PathOf("missing.ini").c_str(), "alpha", &TakeEntry, &seen), 0);
    EXPECT_TRUE(seen.empty());
    // Looking for settings must not create the file.
    EXPECT_FALSE(fs::exists(dir.Path() / "missing.ini"));
}

}  // namespace
