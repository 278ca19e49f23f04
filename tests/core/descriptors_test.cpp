// The registered plugins: identity accessors, finds, enumeration, handles.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zqtest.h"

namespace {

// Drives the public PIMGR_ calls with real fixture plugins and checks how registered plugins are
// read, found, counted and walked. LoadFixture loads one file and walks the list to its end,
// because a newly registered plugin is appended there and the load itself returns only success or
// failure. The descriptors it returns belong to the manager and must not be used after
// PIMGR_UnloadPlugin or PIMGR_Exit. The tests rely on starting with an empty list; some expect a
// count or a number of calls of zero before loading anything.
PluginDescriptor *LoadFixture(const std::string &fixture) {
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath(fixture).c_str()), 1) << fixture;
    PluginDescriptor *last = nullptr;
    PIMGR_EnumPlugins(
        [](PluginDescriptor *plugin, void *user) {
            *static_cast<PluginDescriptor **>(user) = plugin;
            // Returning 1 continues the walk, so the stored pointer is overwritten until it holds
            // the last entry.
            return 1;
        },
        &last);
    return last;
}

using Accessor = int (*)(PluginDescriptor *, char *, int);

// The expected text is an owned string, because the path of the "file" row is put together at run
// time.
struct AccessorCase {
    const char *label;
    Accessor accessor;
    std::string expected;
};

// Runs the five accessors through the same buffer rules, so a change in the copy of one field
// shows under its label.
TEST(Accessors, CopyEachIdentityStringWholeAndCut) {
    PluginDescriptor *alpha = LoadFixture("alpha");
    const AccessorCase cases[] = {
        {"name", PIMGR_GetPluginName, "alpha"},
        {"uuid", PIMGR_GetPluginUUID, UUID_ALPHA},
        {"vendor", PIMGR_GetPluginVendor, "Fixture Vendor"},
        {"version", PIMGR_GetPluginVersion, "1.0"},
        {"file", PIMGR_GetPluginFilename, zqtest::FixturePath("alpha")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        char buffer[512];
        ASSERT_EQ(c.accessor(alpha, buffer, sizeof buffer), 1);
        EXPECT_EQ(std::string(buffer), c.expected);

        // Size 3 leaves room for two characters and the terminator: "alpha" becomes "al" and "1.0"
        // becomes "1.". The fourth byte lies outside the given size and must keep its '#'.
        char cut[4] = {'#', '#', '#', '#'};
        ASSERT_EQ(c.accessor(alpha, cut, 3), 1);
        EXPECT_EQ(std::string(cut), c.expected.substr(0, 2));
        EXPECT_EQ(cut[3], '#');

        // With size 1 only the terminator fits, and that still counts as a successful copy.
        char one = '#';
        EXPECT_EQ(c.accessor(alpha, &one, 1), 1);
        EXPECT_EQ(one, '\0');

        // A zero or negative size, a null buffer and a null plugin each return 0 and write
        // nothing.
        char untouched = '#';
        EXPECT_EQ(c.accessor(alpha, &untouched, 0), 0);
        EXPECT_EQ(c.accessor(alpha, &untouched, -5), 0);
        EXPECT_EQ(c.accessor(alpha, nullptr, 10), 0);
        EXPECT_EQ(c.accessor(nullptr, &untouched, 1), 0);
        EXPECT_EQ(untouched, '#');
    }
}

// An empty string is reported like a missing one, with 0 and no write, so a caller must look at
// the result before using the buffer. The help file belongs here because none has been set.
TEST(Accessors, MissingAndEmptyStringsGiveZeroAndLeaveTheBufferAlone) {
    PluginDescriptor *empty = LoadFixture("empty_strings");
    char buffer[8] = "keep";
    EXPECT_EQ(PIMGR_GetPluginName(empty, buffer, sizeof buffer), 0);
    EXPECT_EQ(PIMGR_GetPluginVendor(empty, buffer, sizeof buffer), 0);
    EXPECT_EQ(PIMGR_GetPluginVersion(empty, buffer, sizeof buffer), 0);
    EXPECT_EQ(PIMGR_GetHelpFile(empty, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "keep");
}

TEST(PluginPath, IsTheDirectoryBeforeTheLastSlash) {
    zqtest::ScratchDir dir;
    std::string path = dir.AddFixture("alpha", "plugins/tools/a.dll");
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    PluginDescriptor *plugin = PIMGR_GetPluginByName("alpha");
    char buffer[512];
    ASSERT_EQ(PIMGR_GetPluginPath(plugin, buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), dir.Str() + "/plugins/tools");
    // A cut copy is searched as it stands: its last '/' counts.
    int size = static_cast<int>(dir.Str().size() + std::strlen("/plugins/to") + 1);
    // The size keeps "/plugins/to" of the path after the scratch directory. The last slash of that
    // cut text stands before "to", so the answer is the parent "/plugins" and not
    // "/plugins/tools": a short buffer can give a different directory with a result of 1.
    ASSERT_EQ(PIMGR_GetPluginPath(plugin, buffer, size), 1);
    EXPECT_EQ(std::string(buffer), dir.Str() + "/plugins");
}

// Unlike the accessors above, this call returns 0 and still changes the buffer, leaving an empty
// text in it.
TEST(PluginPath, PathWithoutSlashGivesEmptyTextAndZero) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a.dll");
    dir.AddFixture("beta", "sub/b.dll");
    // The plugins are loaded by relative paths so that their stored file names have no '/' in
    // them.
    std::filesystem::current_path(dir.Path());
    ASSERT_EQ(PIMGR_LoadByName("a.dll"), 1);
    ASSERT_EQ(PIMGR_LoadByName("sub\\b.dll"), 1);  // backslashes open, but do not separate here
    for (const char *name : {"alpha", "beta"}) {
        char buffer[64] = "####";
        EXPECT_EQ(PIMGR_GetPluginPath(PIMGR_GetPluginByName(name), buffer, sizeof buffer), 0) << name;
        EXPECT_STREQ(buffer, "") << name;
    }
}

// Null and empty differ: null is refused with 0 and the earlier value stays, while "" is accepted
// with 1 and removes it, after which the getter returns 0 as at the start.
TEST(HelpFile, NullKeepsThePreviousAndEmptyClearsIt) {
    PluginDescriptor *alpha = LoadFixture("alpha");
    char buffer[64];
    EXPECT_EQ(PIMGR_GetHelpFile(alpha, buffer, sizeof buffer), 0);
    EXPECT_EQ(PIMGR_SetHelpFile(alpha, "docs/alpha.html"), 1);
    EXPECT_EQ(PIMGR_SetHelpFile(alpha, nullptr), 0);
    ASSERT_EQ(PIMGR_GetHelpFile(alpha, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "docs/alpha.html");
    EXPECT_EQ(PIMGR_SetHelpFile(alpha, ""), 1);
    EXPECT_EQ(PIMGR_GetHelpFile(alpha, buffer, sizeof buffer), 0);
    EXPECT_EQ(PIMGR_SetHelpFile(nullptr, "x"), 0);
}

TEST(Find, ByNameIsExactAndReturnsTheFirstRegistered) {
    PluginDescriptor *alpha = LoadFixture("alpha");
    PluginDescriptor *namesake = LoadFixture("alpha_namesake");
    // Registers a plugin with an empty name, so the search for "" below is refused although there
    // is an entry it could match.
    LoadFixture("empty_strings");
    EXPECT_NE(alpha, namesake);
    EXPECT_EQ(PIMGR_GetPluginByName("alpha"), alpha);
    EXPECT_EQ(PIMGR_GetPluginByName("Alpha"), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByName("alph"), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByName(""), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByName(nullptr), nullptr);
}

TEST(Find, ByUuidIsCaseSensitive) {
    PluginDescriptor *alpha = LoadFixture("alpha");
    EXPECT_EQ(PIMGR_GetPluginByUUID(UUID_ALPHA), alpha);
    // Upper case passes the UUID text check, but the find compares the characters exactly.
    EXPECT_EQ(PIMGR_GetPluginByUUID(UUID_ALPHA_UPPER), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByUUID(""), nullptr);
}

// The limit applies to the registered name only. The 999-character prefix finds the plugin, while
// the asked text is compared whole, so 1003 characters ("tail" added) and 998 characters both
// miss.
TEST(Find, LongNamesTakePartWithTheirFirst999Characters) {
    PluginDescriptor *plugin = LoadFixture("long_name");
    std::string prefix(999, 'n');
    EXPECT_EQ(PIMGR_GetPluginByName(prefix.c_str()), plugin);
    EXPECT_EQ(PIMGR_GetPluginByName((prefix + "tail").c_str()), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByName(prefix.substr(1).c_str()), nullptr);
}

// The handle is the library's module handle, and a find by it must give back the descriptor it
// came from, whatever the list order. Null matches no plugin.
TEST(Find, ByHandle) {
    PluginDescriptor *alpha = LoadFixture("alpha");
    PluginDescriptor *beta = LoadFixture("beta");
    EXPECT_EQ(PIMGR_GetPluginByHandle(nullptr), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByHandle(PIMGR_GetModuleHandle(beta)), beta);
    EXPECT_EQ(PIMGR_GetPluginByHandle(PIMGR_GetModuleHandle(alpha)), alpha);
    EXPECT_EQ(PIMGR_GetModuleHandle(nullptr), nullptr);
}

TEST(IsAPlugin, AcceptsOnlyLiveDescriptors) {
    PluginDescriptor *alpha = LoadFixture("alpha");
    EXPECT_EQ(PIMGR_IsAPlugin(alpha), 1);
    EXPECT_EQ(PIMGR_IsAPlugin(nullptr), 0);
    // A record of another kind whose self pointer matches: a library handle.
    struct {
        uint32_t tag;
        void *self;
        void *module;
    } other = {0x444C4942, &other, &other};
    // Self is right here and the tag is not; below, the tag is changed and self is null. Either
    // one alone must be enough for a refusal.
    EXPECT_EQ(PIMGR_IsAPlugin(&other), 0);
    other.tag = 0x5A504944;
    other.self = nullptr;
    EXPECT_EQ(PIMGR_IsAPlugin(&other), 0);
    PIMGR_UnloadPlugin(alpha);
    // After the unload the pointer is dead, so only the count is checked.
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

TEST(Count, IsZeroBeforeTheFirstRegistrationAndAfterExit) {
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    LoadFixture("alpha");
    LoadFixture("beta");
    EXPECT_EQ(PIMGR_CountPlugins(), 2);
    PIMGR_Exit();
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

// The comma operator counts first and then yields 1, the value that keeps the walk going.
int CountCalls(PluginDescriptor *, void *user) { return ++*static_cast<int *>(user), 1; }

// A null function is accepted and ignored. The second walk has a function but no registered
// plugins, so it is not called.
TEST(Enumerate, NullFunctionAndNoListCallNothing) {
    PIMGR_EnumPlugins(nullptr, nullptr);
    int calls = 0;
    PIMGR_EnumPlugins(CountCalls, &calls);
    EXPECT_EQ(calls, 0);
}

TEST(Enumerate, StopsWhenTheFunctionReturnsZero) {
    LoadFixture("alpha");
    LoadFixture("beta");
    int calls = 0;
    // Two plugins are registered, but the returned 0 ends the walk after the first, so the count
    // stays at 1.
    PIMGR_EnumPlugins([](PluginDescriptor *, void *user) { return ++*static_cast<int *>(user), 0; }, &calls);
    EXPECT_EQ(calls, 1);
}

// The walk goes by position. Unloading alpha at position 0 moves beta to 0 and gamma to 1; the
// walk continues at 1, so gamma comes next and beta is not visited though it stays registered.
TEST(Enumerate, UnloadingTheCurrentEntrySkipsTheOneThatMovesUp) {
    for (const char *fixture : {"alpha", "beta", "gamma"}) LoadFixture(fixture);
    std::vector<std::string> visited;
    PIMGR_EnumPlugins(
        [](PluginDescriptor *plugin, void *user) {
            // The name is taken before the unload, which ends the life of the descriptor.
            static_cast<std::vector<std::string> *>(user)->push_back(zqtest::NameOf(plugin));
            if (zqtest::NameOf(plugin) == "alpha") PIMGR_UnloadPlugin(plugin);
            return 1;
        },
        &visited);
    EXPECT_EQ(visited, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(zqtest::RegisteredNames(), (std::vector<std::string>{"beta", "gamma"}));
}

// After the callback the new list again has an entry at position 1, and a walk that only compared
// positions would go on to the new beta. The walk must notice that its own list is gone and stop
// after one visit.
TEST(Enumerate, ExitInsideACallbackSkipsTheRestEvenWhenANewListAppears) {
    for (const char *fixture : {"alpha", "beta", "gamma"}) LoadFixture(fixture);
    std::vector<std::string> visited;
    PIMGR_EnumPlugins(
        [](PluginDescriptor *plugin, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(zqtest::NameOf(plugin));
            PIMGR_Exit();
            PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str());
            PIMGR_LoadByName(zqtest::FixturePath("beta").c_str());
            return 1;
        },
        &visited);
    EXPECT_EQ(visited, std::vector<std::string>{"alpha"});
    EXPECT_EQ(PIMGR_CountPlugins(), 2);
}

}  // namespace

namespace {

// A plugin whose init loads its own twin registers the twin first; both stay,
// and the finds answer in list order as the twins come and go.
TEST(Find, ByUuidFollowsListOrderAmongTwins) {
    // The twin gets past the UUID check because alpha is not listed until its init has returned,
    // and alpha's own check was made before its init. Testing the tag keeps the nested load from
    // starting yet another one.
    zqtest::InstallRecorder([](const std::string &tag, PluginDescriptor *, intptr_t, intptr_t) {
        if (tag == "alpha") {
            EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha_twin").c_str()), 1);
        }
        return 1;
    });
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    LoadFixture("beta");
    PluginDescriptor *twin = PIMGR_GetPluginByName("alpha_twin");
    PluginDescriptor *alpha = PIMGR_GetPluginByName("alpha");
    ASSERT_NE(twin, nullptr);
    // The list now reads twin, alpha, beta, so the shared UUID gives the twin. Once it is unloaded
    // the find must move on to alpha instead of giving nothing.
    EXPECT_EQ(PIMGR_GetPluginByUUID(UUID_ALPHA), twin);
    PIMGR_UnloadPlugin(twin);
    EXPECT_EQ(PIMGR_GetPluginByUUID(UUID_ALPHA), alpha);
    // With alpha still registered the ordinary duplicate check applies again, so the twin is
    // refused until alpha has gone too.
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha_twin").c_str()), 0);
    PIMGR_UnloadPlugin(alpha);
    EXPECT_EQ(PIMGR_GetPluginByUUID(UUID_ALPHA), nullptr);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha_twin").c_str()), 1);
    EXPECT_EQ(PIMGR_GetPluginByUUID(UUID_ALPHA), PIMGR_GetPluginByName("alpha_twin"));
}

// A text that only begins with a registered UUID, or only a part of it, is
// not that UUID. (The 999-character rule itself: find_internal_test.cpp.)
TEST(Find, ByUuidNeedsTheWholeUuid) {
    LoadFixture("alpha");
    // This text has 2036 characters, far more than any valid UUID, and the one below has 35, a
    // character too few.
    std::string padded = std::string(UUID_ALPHA) + std::string(2000, 'x');
    EXPECT_EQ(PIMGR_GetPluginByUUID(padded.c_str()), nullptr);
    EXPECT_EQ(PIMGR_GetPluginByUUID(std::string(UUID_ALPHA).substr(0, 35).c_str()), nullptr);
}

}  // namespace
