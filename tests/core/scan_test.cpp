// The start-up scan: which files are tried, and in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "zqtest.h"
#include "zqtest_platform.h"

namespace fs = std::filesystem;

namespace {

// The paths of the "Plugin <...> loaded." messages, in order.
std::vector<std::string> LoadedPaths() {
    std::vector<std::string> paths;
    const std::string prefix = "Plugin <", suffix = "> loaded.";
    for (const auto &message : zqtest::Messages()) {
        const std::string &text = message.text;
        // The prefix has 8 characters and the suffix 9, so a match needs at least 18 and the path
        // cannot be empty. "Plugin <x> not loaded." is passed over, because the character before "
        // loaded." is a 't' and not '>'.
        if (text.size() > prefix.size() + suffix.size() && text.rfind(prefix, 0) == 0 &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // For "Plugin <d/a.dll> loaded." with its 24 characters this takes 24 - 8 - 9 = 7
            // characters from index 8, giving "d/a.dll".
            paths.push_back(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
        }
    }
    return paths;
}

// Gives the index of the first match, or names.size() when the name is absent.
std::size_t PositionOf(const std::vector<std::string> &names, const std::string &name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST(Scan, FilesComeBeforeSubdirectoriesAndSubtreesStayTogether) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a.dll");
    dir.AddFixture("beta", "s1/b.dll");
    dir.AddFixture("gamma", "s1/deeper/c.dll");
    dir.AddFixture("delta", "s2/d.dll");
    dir.AddFixture("epsilon", "s2/e.DLL");
    // Has to come before the scan, because LoadedPaths() reads the captured messages.
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);

    std::vector<std::string> names = zqtest::RegisteredNames();
    ASSERT_EQ(names.size(), 5u);
    // The one file in the start directory must come before all that lies below it.
    EXPECT_EQ(names[0], "alpha");
    EXPECT_LT(PositionOf(names, "beta"), PositionOf(names, "gamma"));
    // Neither the order of s1 and s2 nor that of the two files within s2 is fixed, so the smaller
    // position marks where s2 begins.
    std::size_t s1 = PositionOf(names, "beta"), s2 = std::min(PositionOf(names, "delta"), PositionOf(names, "epsilon"));
    // Each subtree holds two plugins. With alpha at 0, beta at 1 and gamma at 2, s2 has to start
    // at 3 = 1 + 2; with s2 first, beta has to be at 3. Any mixing of the two subtrees breaks the
    // sum.
    if (s1 < s2) EXPECT_EQ(s2, s1 + 2) << "s1's whole subtree comes first";
    else EXPECT_EQ(s1, s2 + 2) << "s2's whole subtree comes first";
    for (const auto &path : LoadedPaths()) EXPECT_EQ(path.rfind(dir.Str() + "/", 0), 0u) << path;
}

TEST(Scan, OnlyDllFilesInAnyLetterCaseAreTried) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "upper.DLL");
    dir.AddFixture("beta", "mixed.Dll");
    // This one and the next are real plugins, so only their file names can keep them from being
    // loaded.
    dir.AddFixture("gamma", "gamma.dll.bak");
    dir.AddFixture("delta", "delta.dllx");
    // A directory may carry the ending too; it must not stop the scan or count as a plugin.
    fs::create_directories(dir.Path() / "b.dll");
    zqtest::WriteFile(dir.Path() / "notes.txt", "not a plugin");
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    std::vector<std::string> names = zqtest::RegisteredNames();
    // The order of files within a directory is not part of what is tested here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
}

TEST(Scan, DirectoryWithoutPluginsStillHasItsSubdirectoriesScanned) {
    zqtest::ScratchDir dir;
    // The start directory, x and y hold no file at all, only the next directory down.
    dir.AddFixture("alpha", "x/y/z/a.dll");
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
}

// How the start directory is written: {D} is the tree in '/' form, {B} the
// same with backslashes.
struct StartForm {
    // Becomes the last part of the test's name.
    const char *label;
    const char *start;
    // The path that the manager must report, with the same placeholders as start.
    const char *expected;
};

class ScanStartForm : public ::testing::TestWithParam<StartForm> {};

// Fills in both placeholders. With "C:/t" as slashed, "{D}/sub" becomes "C:/t/sub", and "{B}"
// followed by a backslash becomes "C:\t\".
std::string Expand(std::string text, const std::string &slashed) {
    std::string backslashed = slashed;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    for (auto [key, value] : {std::pair<std::string, std::string>{"{D}", slashed}, {"{B}", backslashed}}) {
        // The 3 is the length of either key. The search starts again from the front after each
        // replacement, so it ends only if the inserted path does not itself contain the key.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, 3, value);
    }
    return text;
}

TEST_P(ScanStartForm, GivesPluginPathsWithSlashesOnly) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "sub/a.dll");
    // The expanded string is a temporary that lives until the end of this statement, long enough
    // for the call.
    PIMGR_Init(nullptr, Expand(GetParam().start, dir.Str()).c_str(), 0, 0, 0);
    char path[1024] = "";
    ASSERT_EQ(PIMGR_GetPluginFilename(PIMGR_GetPluginByName("alpha"), path, sizeof path), 1);
    EXPECT_EQ(std::string(path), Expand(GetParam().expected, dir.Str()));
}

// A trailing backslash leaves a single slash in the result, while a trailing slash is kept and a
// second one follows it: "/t/" gives "/t//sub/a.dll".
INSTANTIATE_TEST_SUITE_P(Forms, ScanStartForm,
                         ::testing::Values(StartForm{"slashes", "{D}", "{D}/sub/a.dll"},
                                           StartForm{"backslashes", "{B}", "{D}/sub/a.dll"},
                                           StartForm{"trailing_backslash", "{B}\\", "{D}/sub/a.dll"},
                                           StartForm{"trailing_slash", "{D}/", "{D}//sub/a.dll"}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Scan, SameUuidInTheStartDirectoryWinsOverOneBelow) {
    zqtest::ScratchDir dir;
    std::string upper = dir.AddFixture("alpha", "alpha.dll");
    std::string lower = dir.AddFixture("alpha_twin", "sub/twin.dll");
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    // The whole list is compared, severities included. A refused duplicate brings two messages,
    // first the reason and then the path, and the file found first stays loaded.
    std::vector<zqtest::Message> expected = {{0, "Plugin <" + upper + "> loaded."},
                                             {2, "Plugin already loaded with this UUID."},
                                             {2, "Plugin <" + lower + "> not loaded."}};
    EXPECT_EQ(zqtest::Messages(), expected);
}

TEST(Scan, MissingStartDirectorySaysNothingAndLoadsNothing) {
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, "/no/such/plugin/tree", 0, 0, 0);
    EXPECT_TRUE(zqtest::Messages().empty());
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

TEST(Scan, OnlyTheFirstInitCountsAlsoAfterExit) {
    zqtest::ScratchDir first, second;
    first.AddFixture("alpha", "a.dll");
    second.AddFixture("beta", "b.dll");
    MemoryPool pool1 = ZQMEMMGR_CreatePool("first");
    MemoryPool pool2 = ZQMEMMGR_CreatePool("second");
    PIMGR_Init(pool1, first.Str().c_str(), 0, 0, 0);
    // This second call is ignored as a whole: its directory is not scanned and its pool is not
    // taken over.
    PIMGR_Init(pool2, second.Str().c_str(), 0, 0, 0);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool2), 0u);
    EXPECT_GT(ZQMEMMGR_LiveBlocks(pool1), 0u);
    PIMGR_Exit();
    // PIMGR_Exit does not make a new first call possible, so beta stays unloaded here too.
    PIMGR_Init(pool2, second.Str().c_str(), 0, 0, 0);
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    // The pool stays: later loads still take their memory from it.
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("gamma").c_str()), 1);
    EXPECT_GT(ZQMEMMGR_LiveBlocks(pool1), 0u);
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool2), 0u);
    // pool2 was never used and can go; pool1 still holds gamma's memory.
    ZQMEMMGR_DestroyPool(pool2);
}

TEST(Scan, InitArgumentsReachEveryPlugin) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a.dll");
    dir.AddFixture("beta", "sub/b.dll");
    // Being static, it needs no capture and outlives the test, so the recorder never writes into a
    // dead vector.
    static std::vector<std::pair<intptr_t, intptr_t>> seen;
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *, intptr_t a1, intptr_t a2) {
        seen.emplace_back(a1, a2);
        return 1;
    });
    PIMGR_Init(nullptr, dir.Str().c_str(), 11, -22, 33);
    // One pair for each of the two plugins. The recorder is handed only the first two numbers,
    // with the sign kept; the 33 does not show up here.
    EXPECT_EQ(seen, (std::vector<std::pair<intptr_t, intptr_t>>{{11, -22}, {11, -22}}));
}

TEST(Scan, ExitLeavesNoLiveBlockInThePool) {
    zqtest::ScratchDir dir;
    // Two of the five are turned away, so memory taken for rejected candidates must be given back
    // as well.
    for (const char *fixture : {"alpha", "beta", "gamma", "init_fails", "not_a_plugin"}) {
        dir.AddFixture(fixture, std::string("d/") + fixture + ".dll");
    }
    MemoryPool pool = ZQMEMMGR_CreatePool("scan");
    // Makes each plugin take memory of several kinds during its init: a setting, a property and a
    // help file name.
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        char value[16];
        PIMGR_GetKeyValue(self, "sub", "key", value, sizeof value, "default");
        PIMGR_PutPluginProperty(self, 1, 2);
        PIMGR_SetHelpFile(self, "help.html");
        return 1;
    });
    PIMGR_Init(pool, dir.Str().c_str(), 0, 0, 0);
    EXPECT_EQ(PIMGR_CountPlugins(), 3);
    PIMGR_Exit();
    // Counted while the pool still exists; destroying it first would leave nothing to count.
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool), 0u);
    ZQMEMMGR_DestroyPool(pool);
}

// Directory links that lead back into the tree: the scan does not enter a
// directory it is already inside, so it ends, each plugin loaded once.
TEST(Scan, LinkLoopsEnd) {
    // A non-null reason means that links cannot be made here. GTEST_SKIP then returns from the
    // test at once.
    if (const char *why = zqtest::WhyNoSymlinks()) GTEST_SKIP() << why;
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a.dll");
    dir.AddFixture("beta", "sub/b.dll");
    // A relative target is resolved from the directory the link stands in: "self" leads back to
    // sub, and "parent" to the start directory.
    fs::create_directory_symlink(".", dir.Path() / "sub" / "self");
    fs::create_directory_symlink("..", dir.Path() / "sub" / "parent");
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    std::vector<std::string> names = zqtest::RegisteredNames();
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(LoadedPaths().size(), 2u);
    // A second try at either file would bring the duplicate-UUID message with severity 2, as in
    // the test of the twins above.
    for (const auto &message : zqtest::Messages()) EXPECT_EQ(message.severity, 0) << message.text;
}

TEST(Scan, LinkLoopBackToABackslashedStartEnds) {
    if (const char *why = zqtest::WhyNoSymlinks()) GTEST_SKIP() << why;
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a.dll");
    fs::create_directory_symlink(".", dir.Path() / "sub");  // sub is the start directory again
    std::string start = dir.Str();
    // The start is now spelled differently from the paths built during the scan, and still has to
    // be recognised when sub leads back to it.
    std::replace(start.begin(), start.end(), '/', '\\');
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, start.c_str(), 0, 0, 0);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    // The single message is the one for alpha's load; a second visit would add a refusal.
    EXPECT_EQ(zqtest::Messages().size(), 1u);
}

// A link to a directory elsewhere is entered like any directory.
TEST(Scan, LinksToOtherDirectoriesAreFollowed) {
    if (const char *why = zqtest::WhyNoSymlinks()) GTEST_SKIP() << why;
    zqtest::ScratchDir dir, elsewhere;
    elsewhere.AddFixture("beta", "b.dll");
    dir.AddFixture("alpha", "a.dll");
    fs::create_directory_symlink(elsewhere.Path(), dir.Path() / "linked");
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    // No sorting is needed: alpha lies in the start directory itself, and beta is only reached
    // through the link below it.
    EXPECT_EQ(zqtest::RegisteredNames(), (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
