// Plugin settings: sections named after the plugin, defaults added on first
// use, and PIMGR_Exit as the only writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zqtest.h"
#include "zqtest_platform.h"

namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override { alpha_ = Load("alpha"); }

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
    PIMGR_Exit();
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "alpha.ini"));
}

TEST_F(Settings, DefaultIsAddedOnFirstUseAndPersists) {
    int result = 0;
    EXPECT_EQ(Get(nullptr, "colour", "blue", &result), "blue");
    EXPECT_NE(result, 0);
    EXPECT_EQ(Get(nullptr, "colour", "red"), "blue");
    EXPECT_EQ(Get(nullptr, "empty", ""), "");
    PIMGR_Exit();
    EXPECT_EQ(Ini(), zqtest::InNewFileForm("[alpha]\ncolour=blue\nempty=\n"));

    alpha_ = Load("alpha");
    EXPECT_EQ(Get(nullptr, "colour", "green"), "blue");
}

TEST_F(Settings, SetCreatesSectionAndKeyOrReplacesTheValue) {
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, "view", "zoom", "2"), 0);
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, "view", "zoom", "3"), 0);
    EXPECT_EQ(Get("view", "zoom"), "3");
    PIMGR_Exit();
    EXPECT_EQ(Ini(), zqtest::InNewFileForm("[alpha.view]\nzoom=3\n"));
}

TEST_F(Settings, NullEmptyAndDottedSubsectionsAreSectionsOfTheirOwn) {
    const char *subsections[] = {nullptr, "", "a", "a.b"};
    for (const char *subsection : subsections) {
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
    PIMGR_Exit();
    zqtest::WriteFile(dir_.Path() / "alpha.ini", "; by hand\n[alpha]\nlevel=7\n");
    alpha_ = Load("alpha");
    EXPECT_EQ(Get(nullptr, "level", "1"), "7");
    EXPECT_NE(PIMGR_SetKeyValue(alpha_, nullptr, "added", "x"), 0);
    PIMGR_Exit();
    EXPECT_EQ(Ini(), "; by hand\n[alpha]\nlevel=7\nadded=x\n");
}

// A plugin loaded without a settings file sees none for the rest of the run:
// a file that appears later is neither read nor replaced by its shutdown.
TEST_F(Settings, FileAppearingAfterALoadWithoutOneIsNeitherReadNorReplaced) {
    const std::string by_hand = "; by hand\n[alpha]\nlevel=7\n";
    zqtest::WriteFile(dir_.Path() / "alpha.ini", by_hand);
    int result = 1;
    EXPECT_EQ(Get(nullptr, "level", "1", &result), "<none>");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PIMGR_SetKeyValue(alpha_, nullptr, "added", "x"), 0);
    PIMGR_Exit();
    EXPECT_EQ(Ini(), by_hand);
}

TEST_F(Settings, InvalidDescriptorsAreRefused) {
    int not_a_descriptor[8] = {};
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
        PIMGR_SetKeyValue(self, nullptr, "k", "v");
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
    void (*make)(const std::filesystem::path &dir);
    const char *seen;
    void (*check_after)(const std::filesystem::path &dir);
};

namespace fs = std::filesystem;

const char kStored[] = "[alpha]\nkey=stored\n";

class SettingsInAScan : public ::testing::TestWithParam<AtSettingsPath> {};

TEST_P(SettingsInAScan, PluginSeesWhatALookAtThePathShows) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "alpha.dll");
    dir.AddFixture("beta", "beta.dll");
    zqtest::WriteFile(dir.Path() / "beta.ini", "[beta]\nkey=b\n");
    GetParam().make(dir.Path());
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    PluginDescriptor *alpha = PIMGR_GetPluginByName("alpha");
    ASSERT_NE(alpha, nullptr);
    char value[64] = "";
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
                           EXPECT_EQ(zqtest::ReadFile(dir / "alpha.ini"), zqtest::InNewFileForm("[alpha]\nkey=d\n"));
                       }},
        AtSettingsPath{"a_link_to_a_settings_file",
                       [](const fs::path &dir) {
                           zqtest::WriteFile(dir / "elsewhere.txt", kStored);
                           fs::create_symlink("elsewhere.txt", dir / "alpha.ini");
                       },
                       "stored",
                       [](const fs::path &dir) {
                           EXPECT_TRUE(fs::is_symlink(dir / "alpha.ini"));
                           EXPECT_EQ(zqtest::ReadFile(dir / "elsewhere.txt"), kStored);
                       }}
#endif
        ),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
