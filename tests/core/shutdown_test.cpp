// Unloading one plugin and shutting all of them down in load order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zqtest.h"

namespace fs = std::filesystem;

namespace {

// Loads alpha, beta and gamma from copies in dir, in this order.
void LoadThree(const zqtest::ScratchDir &dir) {
    // A failed ASSERT here returns only from this helper, so the calling test goes on and its own
    // checks run against a shorter list.
    for (const char *fixture : {"alpha", "beta", "gamma"}) {
        // Each copy keeps its fixture's name, which is what lets IniOf find the settings file from
        // the fixture name.
        std::string path = dir.AddFixture(fixture, std::string(fixture) + ".dll");
        ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1) << fixture;
    }
}

// The settings file sits beside the plugin under the same stem, so alpha.dll in dir goes with
// alpha.ini.
fs::path IniOf(const zqtest::ScratchDir &dir, const std::string &fixture) { return dir.Path() / (fixture + ".ini"); }

// Each zqpExit sees the plugins not yet shut down, itself first, through
// every way of looking at the list.
TEST(Exit, ShutsDownInLoadOrderWhileStillListed) {
    std::vector<int> counts;
    std::vector<std::vector<std::string>> listed;
    // The first argument hooks zqpInit and the second zqpExit. This lambda therefore runs inside
    // PIMGR_Exit, once per plugin, and fills the two vectors it holds by reference.
    zqtest::InstallRecorder(nullptr, [&](const std::string &tag, PluginDescriptor *self) {
        counts.push_back(PIMGR_CountPlugins());
        listed.push_back(zqtest::RegisteredNames());
        EXPECT_EQ(PIMGR_GetPluginByUUID(nullptr), nullptr);
        EXPECT_EQ(PIMGR_IsAPlugin(self), 1);
        EXPECT_EQ(PIMGR_GetPluginByName(tag.c_str()), self);
        // Alpha is skipped because it is still listed during its own exit. By the time beta and
        // gamma run, its entry must be gone.
        if (tag != "alpha") {
            EXPECT_EQ(PIMGR_GetPluginByName("alpha"), nullptr);
        }
    });
    zqtest::ScratchDir dir;
    LoadThree(dir);
    // Loading recorded three init events; dropping them leaves just the shutdown to compare.
    zqtest::Events().clear();
    PIMGR_Exit();
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"exit:alpha", "exit:beta", "exit:gamma"}));
    // A plugin counts itself while its exit runs: alpha sees 3, beta 2, gamma 1. Removing an entry
    // before calling its exit would give 2, 1, 0.
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(listed,
              (std::vector<std::vector<std::string>>{{"alpha", "beta", "gamma"}, {"beta", "gamma"}, {"gamma"}}));
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

TEST(Exit, WritesEachSettingsFileRightAfterItsPluginsExit) {
    zqtest::ScratchDir dir;
    std::vector<std::string> on_disk_during_exit;
    zqtest::InstallRecorder(nullptr, [&](const std::string &tag, PluginDescriptor *self) {
        // A value set this late reaches the file only if the write comes after zqpExit has
        // returned.
        PIMGR_SetKeyValue(self, nullptr, "set_in_exit", tag.c_str());
        std::string seen;
        // Joins the names of the settings files that exist at this moment, so one string shows how
        // far the writing has got.
        for (const char *fixture : {"alpha", "beta", "gamma"}) {
            if (fs::exists(IniOf(dir, fixture))) seen += fixture;
        }
        on_disk_during_exit.push_back(seen);
    });
    LoadThree(dir);
    PIMGR_Exit();
    // Alpha's exit finds no file, beta's finds alpha.ini, gamma's finds the first two. Writing all
    // files at the end would give three empty strings.
    EXPECT_EQ(on_disk_during_exit, (std::vector<std::string>{"", "alpha", "alphabeta"}));
    // No exit runs after gamma's, so its file can only be checked once PIMGR_Exit is back.
    EXPECT_NE(zqtest::ReadFile(IniOf(dir, "gamma")).find("set_in_exit=gamma"), std::string::npos);
}

// Write-back off: every zqpExit still runs with its events, and no settings
// file is created or changed, not even one a plugin set values for.
TEST(Exit, WithoutWriteBackRunsEveryExitAndWritesNothing) {
    zqtest::ScratchDir dir;
    // Only beta has a file beforehand, so the test covers both an existing file that must not
    // change and missing ones that must not appear.
    zqtest::WriteFile(IniOf(dir, "beta"), "[beta]\nkept = as it was\n");
    zqtest::InstallRecorder(nullptr, [&](const std::string &tag, PluginDescriptor *self) {
        PIMGR_SetKeyValue(self, nullptr, "set_in_exit", tag.c_str());
    });
    LoadThree(dir);
    zqtest::Events().clear();
    // Switched off after the loads, so the setting has to apply to plugins that are already
    // registered.
    PIMGR_SetSettingsWriteBack(0);
    PIMGR_Exit();
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"exit:alpha", "exit:beta", "exit:gamma"}));
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    EXPECT_FALSE(fs::exists(IniOf(dir, "alpha")));
    EXPECT_FALSE(fs::exists(IniOf(dir, "gamma")));
    // The whole text is compared, including the spaces around the equals sign, so even a rewrite
    // with the same values but other spacing would show.
    EXPECT_EQ(zqtest::ReadFile(IniOf(dir, "beta")), "[beta]\nkept = as it was\n");
}

// The setting outlasts PIMGR_Exit, and turning it on again writes as before.
TEST(Exit, WriteBackStaysAsSetAcrossExitUntilTurnedOn) {
    zqtest::ScratchDir dir;
    zqtest::InstallRecorder(nullptr, [&](const std::string &tag, PluginDescriptor *self) {
        PIMGR_SetKeyValue(self, nullptr, "set_in_exit", tag.c_str());
    });
    PIMGR_SetSettingsWriteBack(0);
    LoadThree(dir);
    PIMGR_Exit();
    // The same fixture under a new file name: its tag is still alpha, but its settings go to
    // again.ini, which the first shutdown cannot have touched.
    std::string path = dir.AddFixture("alpha", "again.dll");
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    PIMGR_Exit();
    // Nothing set the switch again between the two shutdowns, so this file would exist if
    // PIMGR_Exit had reset it.
    EXPECT_FALSE(fs::exists(dir.Path() / "again.ini"));
    // Loaded while write-back is still off and switched on afterwards: the state at shutdown
    // decides, not the one at load.
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    PIMGR_SetSettingsWriteBack(1);
    PIMGR_Exit();
    EXPECT_NE(zqtest::ReadFile(dir.Path() / "again.ini").find("set_in_exit=alpha"), std::string::npos);
}

// Unloading differs from shutdown: the entry goes away, but zqpExit is not called and the settings
// in memory are dropped.
TEST(Unload, RemovesOnePluginWithoutExitOrWrite) {
    zqtest::ScratchDir dir;
    zqtest::InstallRecorder();
    LoadThree(dir);
    // The value lives in memory only, and the file is written after the load,
    // so only the disk holds it: unloading must leave it alone.
    PluginDescriptor *beta = PIMGR_GetPluginByName("beta");
    ASSERT_NE(PIMGR_SetKeyValue(beta, nullptr, "new", "2"), 0);
    zqtest::WriteFile(IniOf(dir, "beta"), "; kept\n[beta]\nold=1\n");
    zqtest::Events().clear();
    PIMGR_UnloadPlugin(beta);
    EXPECT_EQ(zqtest::RegisteredNames(), (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_TRUE(zqtest::Events().empty());
    EXPECT_EQ(zqtest::ReadFile(IniOf(dir, "beta")), "; kept\n[beta]\nold=1\n");
    // A later shutdown must not catch up on beta either, neither with an exit event nor with a
    // write of new=2.
    PIMGR_Exit();
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"exit:alpha", "exit:gamma"}));
    EXPECT_EQ(zqtest::ReadFile(IniOf(dir, "beta")), "; kept\n[beta]\nold=1\n");
}

TEST(Unload, IgnoresAnythingButALiveDescriptor) {
    zqtest::InstallRecorder();
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_UnloadPlugin(nullptr);
    // Readable memory that was never registered as a plugin; passing it must leave alpha in the
    // list.
    int not_a_descriptor[8] = {};
    PIMGR_UnloadPlugin(reinterpret_cast<PluginDescriptor *>(not_a_descriptor));
    EXPECT_EQ(PIMGR_CountPlugins(), 1);
}

TEST(Unload, EveryPluginLeavesAnEmptyListThatExitFrees) {
    zqtest::ScratchDir dir;
    zqtest::InstallRecorder();
    LoadThree(dir);
    // The front name is fetched anew each time because every unload changes the list. The loop
    // ends only if each call really removes an entry.
    while (PIMGR_CountPlugins() > 0) {
        PIMGR_UnloadPlugin(PIMGR_GetPluginByName(zqtest::RegisteredNames().front().c_str()));
    }
    zqtest::Events().clear();
    // The list was emptied by unloading, not by a shutdown, so there is no exit left to call, and
    // loading must work again afterwards.
    PIMGR_Exit();
    EXPECT_TRUE(zqtest::Events().empty());
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
}

TEST(Exit, TwiceAndWithoutPluginsDoesNothing) {
    // Called before this test has loaded anything.
    PIMGR_Exit();
    zqtest::InstallRecorder();
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_Exit();
    // The first call has already shut alpha down, so this one must not add a second exit event.
    PIMGR_Exit();
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"init:alpha", "exit:alpha"}));
}

TEST(Exit, LoadByNameAfterwardsStartsANewListThatShutsDownAgain) {
    zqtest::InstallRecorder();
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_Exit();
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    EXPECT_EQ(PIMGR_CountPlugins(), 1);
    PIMGR_Exit();
    // The events are not cleared in between, so the second init and exit pair shows that the
    // reloaded plugin went through a full life of its own.
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"init:alpha", "exit:alpha", "init:alpha", "exit:alpha"}));
}

// What the host set stays in force after PIMGR_Exit; only the list starts
// afresh (the same UUID loads again).
TEST(Exit, KeepsTheValidationCallbackAndTheObserver) {
    PIMGR_RegisterValidationFunc(
        [](PluginDescriptor *candidate) { return zqtest::NameOf(candidate) != "beta" ? 1 : 0; });
    // Static because the observer lambda captures nothing and could not reach an ordinary local.
    static std::vector<int> ended;
    PIMGR_SetLoadObserver(
        [](const PIMGR_LoadEvent *event, void *) {
            if (event->kind == PIMGR_EVENT_LOAD_END) ended.push_back(event->outcome);
        },
        nullptr);
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_Exit();
    // Drops the outcome of the load before the shutdown, so what follows comes from the callbacks
    // that outlived it.
    ended.clear();
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("beta").c_str()), 0);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    // Beta is refused by the validation callback and alpha passes it, so both the callback and the
    // observer are shown to be still at work.
    EXPECT_EQ(ended, (std::vector<int>{PIMGR_OUTCOME_VETOED, PIMGR_OUTCOME_LOADED}));
    PIMGR_Exit();
}

TEST(DoNothingExports, ChangeNothingAndSayNothing) {
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    // With one plugin loaded, PIMGR_UnloadAll has something it could remove, so a count of 1
    // afterwards means something.
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    zqtest::Messages().clear();
    zqtest::Events().clear();
    PIMGR_LoadAll();
    PIMGR_LoadPlugin();
    PIMGR_UnloadAll();
    EXPECT_EQ(PIMGR_CountPlugins(), 1);
    EXPECT_TRUE(zqtest::Messages().empty());
    EXPECT_TRUE(zqtest::Events().empty());
}

// Callbacks that try to unload the plugin whose code is running, or to shut
// down again, are ignored instead of pulling the code from under the caller.
TEST(Reentrancy, ExitThatUnloadsItselfOrExitsAgainShutsDownOnce) {
    zqtest::ScratchDir dir;
    zqtest::InstallRecorder(nullptr, [](const std::string &tag, PluginDescriptor *self) {
        if (tag == "alpha") PIMGR_UnloadPlugin(self);
        if (tag == "beta") PIMGR_Exit();
        // Runs after the nested calls above, so self must still be a usable descriptor once they
        // have returned.
        PIMGR_SetKeyValue(self, nullptr, "bye", "1");
    });
    LoadThree(dir);
    zqtest::Events().clear();
    PIMGR_Exit();
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"exit:alpha", "exit:beta", "exit:gamma"}));
    // All three files must hold the value, which shows that the ignored calls did not cost any
    // plugin its write-back.
    for (const char *fixture : {"alpha", "beta", "gamma"}) {
        EXPECT_NE(zqtest::ReadFile(IniOf(dir, fixture)).find("bye=1"), std::string::npos) << fixture;
    }
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

// Once alpha has been shut down, beta stands first; an unload from its exit
// must still find and remove the right entry, and what loads during the
// shutdown is shut down after the rest.
TEST(Reentrancy, ExitThatUnloadsALaterPluginSparesItsExit) {
    zqtest::ScratchDir dir;
    std::vector<std::string> after_unload;
    zqtest::InstallRecorder(nullptr, [&](const std::string &tag, PluginDescriptor *) {
        if (tag != "beta") return;
        PIMGR_UnloadPlugin(PIMGR_GetPluginByName("gamma"));
        // Taken before delta is loaded, so it holds beta alone: alpha is already shut down and
        // gamma was just unloaded.
        after_unload = zqtest::RegisteredNames();
        PIMGR_LoadByName(zqtest::FixturePath("delta").c_str());
    });
    LoadThree(dir);
    zqtest::Events().clear();
    PIMGR_Exit();
    EXPECT_EQ(after_unload, std::vector<std::string>{"beta"});
    // Gamma has no exit event because it was unloaded. Delta joined the list during beta's exit,
    // so the shutdown must go on until the list is empty rather than walk a list fixed at the
    // start.
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"exit:alpha", "exit:beta", "init:delta", "exit:delta"}));
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

TEST(Reentrancy, InitOrValidationThatUnloadsTheCandidateIsIgnored) {
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        PIMGR_UnloadPlugin(self);
        // Returning 1 accepts the load, so only the unload attempt could make it fail.
        return 1;
    });
    PIMGR_RegisterValidationFunc([](PluginDescriptor *candidate) {
        PIMGR_UnloadPlugin(candidate);
        return 1;
    });
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    // The candidate was registered normally despite both attempts, so it still gets exactly one
    // exit.
    PIMGR_Exit();
    EXPECT_EQ(zqtest::Events(), (std::vector<std::string>{"init:alpha", "exit:alpha"}));
}

TEST(Reentrancy, InitThatLoadsAnotherPluginRegistersItFirst) {
    zqtest::InstallRecorder([](const std::string &tag, PluginDescriptor *, intptr_t, intptr_t) {
        // The inner load runs to its end inside alpha's init. Beta's own init comes through this
        // hook too, but the tag check stops it from loading again.
        if (tag == "alpha") PIMGR_LoadByName(zqtest::FixturePath("beta").c_str());
        return 1;
    });
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    // Alpha joins the list only after its init has returned, so beta, loaded from within that
    // init, stands ahead of it.
    EXPECT_EQ(zqtest::RegisteredNames(), (std::vector<std::string>{"beta", "alpha"}));
}

}  // namespace
