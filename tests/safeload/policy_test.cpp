// The load policy: with PIMGR_POLICY_TRUSTED_FILES a file is refused before
// it is opened when it, or a directory from the root of the file system down
// to it, could be changed by someone other than root and the effective user;
// and the attacks of such a user on that rule, played in a child process
// dropped to user 65534.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "privilege.h"
#include "zqtest.h"
#include "zqtest_platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "hostile_util.h"
#include "load_outcome.h"
#endif

namespace {

constexpr unsigned kNobody = 65534;

struct Setting {
    const char *label;
    // Changes the tree (root, its subdirectory "sub", the plugin "sub/p.dll").
    std::function<bool(const std::string &root)> change;
    bool refused;
};

void PrintTo(const Setting &setting, std::ostream *out) { *out << setting.label; }

#if !defined(_WIN32)
bool Chmod(const std::string &path, unsigned mode) { return zqtest::SetPermissionBits(path, mode); }
bool Chown(const std::string &path) { return chown(path.c_str(), kNobody, kNobody) == 0; }
#else
bool Chmod(const std::string &, unsigned) { return false; }
bool Chown(const std::string &) { return false; }
#endif

const Setting kSettings[] = {
    {"AllPrivate", [](const std::string &) { return true; }, false},
    {"FileWritableByGroup", [](const std::string &r) { return Chmod(r + "/sub/p.dll", 0664); }, true},
    {"FileWritableByOthers", [](const std::string &r) { return Chmod(r + "/sub/p.dll", 0646); }, true},
    {"FileOwnedByAnotherUser", [](const std::string &r) { return Chown(r + "/sub/p.dll"); }, true},
    {"DirectoryWritableByOthers", [](const std::string &r) { return Chmod(r + "/sub", 0777); }, true},
    {"DirectoryOwnedByAnotherUser", [](const std::string &r) { return Chown(r + "/sub"); }, true},
    {"RootWritableByGroup", [](const std::string &r) { return Chmod(r, 0775); }, true},
    {"FileReadableByAll", [](const std::string &r) { return Chmod(r + "/sub/p.dll", 0444); }, false},
};

class TrustedFiles : public ::testing::TestWithParam<Setting> {};

TEST_P(TrustedFiles, RefusesWhatAnotherUserCouldChange) {
    if (const char *why = zqtest::WhyNoPermissionBits()) GTEST_SKIP() << why;
#if !defined(_WIN32)
    ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
#endif
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "sub/p.dll");
    ASSERT_TRUE(Chmod(dir.Str(), 0755) && Chmod(dir.Str() + "/sub", 0755) && Chmod(plugin, 0755));
    ASSERT_TRUE(GetParam().change(dir.Str()));
    zqtest::CaptureMessages();
    static int outcome = -1;
    static std::string detail;
    PIMGR_SetLoadObserver(
        [](const PIMGR_LoadEvent *event, void *) {
            if (event->kind != PIMGR_EVENT_LOAD_END) return;
            outcome = event->outcome;
            detail = event->detail != nullptr ? event->detail : "";
        },
        nullptr);
    ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), 1);
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);

    if (GetParam().refused) {
        EXPECT_EQ(outcome, PIMGR_OUTCOME_REFUSED_BY_POLICY);
        EXPECT_NE(detail, "");
        EXPECT_EQ(zqtest::Messages(),
                  (std::vector<zqtest::Message>{
                      {2, "Plugin <" + plugin + "> not loaded: writable or owned by another user."}}));
        EXPECT_EQ(PIMGR_CountPlugins(), 0);
    } else {
        EXPECT_EQ(outcome, PIMGR_OUTCOME_LOADED) << detail;
        EXPECT_EQ(PIMGR_CountPlugins(), 1);
    }
    PIMGR_Exit();
}

INSTANTIATE_TEST_SUITE_P(Trees, TrustedFiles, ::testing::ValuesIn(kSettings),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(LoadPolicy, OffByDefault) {
    if (const char *why = zqtest::WhyNoPermissionBits()) GTEST_SKIP() << why;
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "p.dll");
    ASSERT_TRUE(Chmod(plugin, 0777));
    EXPECT_EQ(PIMGR_LoadByName(plugin.c_str()), 1);
    ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), 1);
    ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_DEFAULT), 1);
    PIMGR_Exit();
    EXPECT_EQ(PIMGR_LoadByName(plugin.c_str()), 1) << "back to the default";
    PIMGR_Exit();
}

TEST(LoadPolicy, UnknownFlagsAreRefusedAndChangeNothing) {
    EXPECT_EQ(PIMGR_SetLoadPolicy(0x80u), 0);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES | 0x4u), 0);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_Exit();
}

// Windows cannot enforce the trust rule yet and says so.
TEST(LoadPolicy, TrustedFilesIsAppliedExactlyWhereItCanBeEnforced) {
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), zqtest::OnWindows() ? 0 : 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_DEFAULT), 1);
}

#if !defined(_WIN32)
// The trees the attacks use: a scratch directory reachable by user 65534,
// holding the host's plugin (alpha) and the attacker's (bulky_plugin, whose
// constructor marks it mapped).
class TrustedFilesAttack : public ::testing::Test {
protected:
    void SetUp() override {
        ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
        hostile::OpenToEveryone(dir_.Path());
        ASSERT_TRUE(Chmod(dir_.Str(), 0755));
        evil_ = zqtest::ReadFile(zqtest::FixturePath("bulky_plugin"));
    }
    // Makes directory path, owned by owner, mode 0755.
    static void MakeDirectory(const std::string &path, unsigned owner) {
        ASSERT_TRUE(std::filesystem::create_directory(path)) << path;
        ASSERT_TRUE(Chmod(path, 0755));
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    // Loads path in this process under the policy: its outcome and detail,
    // and whether the attacker's plugin was ever mapped.
    static std::string LoadUnderPolicy(const std::string &path) {
        PIMGR_SetLoadObserver(load_outcome::RememberOutcome, nullptr);
        if (PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES) != 1) return "policy refused";
        PIMGR_LoadByName(path.c_str());
        std::string summary = "outcome " + std::to_string(load_outcome::g_outcome) +
                              (load_outcome::WasMapped("bulky_plugin") ? " attacker's plugin mapped" : "");
        PIMGR_Exit();
        return summary;
    }

    zqtest::ScratchDir dir_;
    std::string evil_;
};

const std::string kRefused = "outcome " + std::to_string(PIMGR_OUTCOME_REFUSED_BY_POLICY);

// The old check walked up only to the scan root (outside a scan, only to the
// file's own directory): a parent of the attacker's let him swap the plugin
// directory for his own between the check and the load. Now every directory
// from the root down is checked, and the load is refused outright.
TEST_F(TrustedFilesAttack, PluginDirectoryInADirectoryOfAnotherUserIsRefused) {
    const std::string parent = dir_.Str() + "/his";
    MakeDirectory(parent, kNobody);
    MakeDirectory(parent + "/plugins", 0);
    zqtest::WriteFile(parent + "/plugins/p.dll", zqtest::ReadFile(zqtest::FixturePath("alpha")));
    ASSERT_TRUE(Chmod(parent + "/plugins/p.dll", 0755));
    const std::string evil = evil_;
    hostile::ChildRun attacker = hostile::RunInChild(
        [&](std::string &output) {
            output = std::filesystem::create_directory(parent + "/mine") ? "" : "no directory";
            zqtest::WriteFile(parent + "/mine/p.dll", evil);
        },
        true);
    ASSERT_EQ(attacker.exit_code, 0) << attacker.output;
    ASSERT_EQ(attacker.output, "");
    EXPECT_EQ(LoadUnderPolicy(parent + "/plugins/p.dll"), kRefused);
}

// The swap itself, for a bounded number of rounds: the attacker exchanges
// his directory with the plugin directory (renameat2, RENAME_EXCHANGE) while
// the host loads the plugin over and over. No load may map his plugin.
TEST_F(TrustedFilesAttack, DirectorySwappedDuringTheLoadsNeverMapsTheAttackersPlugin) {
    const std::string parent = dir_.Str() + "/his";
    MakeDirectory(parent, kNobody);
    MakeDirectory(parent + "/plugins", 0);
    zqtest::WriteFile(parent + "/plugins/p.dll", zqtest::ReadFile(zqtest::FixturePath("alpha")));
    ASSERT_TRUE(Chmod(parent + "/plugins/p.dll", 0755));
    MakeDirectory(parent + "/mine", kNobody);
    zqtest::WriteFile(parent + "/mine/p.dll", evil_);
    ASSERT_EQ(chown((parent + "/mine/p.dll").c_str(), kNobody, kNobody), 0);
    constexpr int kRounds = 20000, kMostLoads = 2000;
    std::atomic<bool> swapping{true};
    std::thread attacker([&] {
        hostile::RunInChild(
            [&](std::string &) {
                for (int round = 0; round < kRounds; ++round)
                    renameat2(AT_FDCWD, (parent + "/plugins").c_str(), AT_FDCWD, (parent + "/mine").c_str(),
                              RENAME_EXCHANGE);
            },
            true);
        swapping = false;
    });
    PIMGR_SetLoadObserver(load_outcome::RememberOutcome, nullptr);
    ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), 1);
    int loads = 0, loaded = 0;
    for (; loads < kMostLoads && (swapping || loads == 0); ++loads) {
        if (PIMGR_LoadByName((parent + "/plugins/p.dll").c_str()) == 1) ++loaded;
        PIMGR_Exit();
        PIMGR_SetLoadObserver(load_outcome::RememberOutcome, nullptr);
        ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), 1);
    }
    attacker.join();
    EXPECT_FALSE(load_outcome::WasMapped("bulky_plugin")) << "after " << loads << " loads";
    EXPECT_EQ(loaded, 0) << "the plugin directory's parent is the attacker's";
}

// The old check took the path as given, the loader the path with separators
// converted: "sub\p.dll" (a file of root's) was checked, "sub/p.dll" (the
// attacker's) loaded. Now the converted path is the one checked.
TEST_F(TrustedFilesAttack, BackslashPathIsCheckedAsTheLoaderOpensIt) {
    const std::string root_file = dir_.Str() + "/sub\\p.dll";
    zqtest::WriteFile(root_file, zqtest::ReadFile(zqtest::FixturePath("alpha")));
    ASSERT_TRUE(Chmod(root_file, 0755));
    MakeDirectory(dir_.Str() + "/sub", kNobody);
    const std::string evil = evil_, his_file = dir_.Str() + "/sub/p.dll";
    hostile::ChildRun attacker = hostile::RunInChild([&](std::string &) { zqtest::WriteFile(his_file, evil); }, true);
    ASSERT_EQ(attacker.exit_code, 0);
    EXPECT_EQ(LoadUnderPolicy(root_file), kRefused);
}

// A link of root's, from a trusted directory to the plugin, is followed; one
// of the attacker's is not.
TEST_F(TrustedFilesAttack, LinksAreFollowedOnlyWhenOwnedByRootOrTheUser) {
    MakeDirectory(dir_.Str() + "/plugins", 0);
    const std::string plugin = dir_.Str() + "/plugins/p.dll";
    zqtest::WriteFile(plugin, zqtest::ReadFile(zqtest::FixturePath("alpha")));
    ASSERT_TRUE(Chmod(plugin, 0755));
    ASSERT_EQ(symlink(plugin.c_str(), (dir_.Str() + "/ours.dll").c_str()), 0);
    MakeDirectory(dir_.Str() + "/shared", 0);
    ASSERT_TRUE(Chmod(dir_.Str() + "/shared", 01777));
    const std::string his_link = dir_.Str() + "/shared/his.dll";
    hostile::ChildRun attacker =
        hostile::RunInChild([&](std::string &) { ASSERT_EQ(symlink(plugin.c_str(), his_link.c_str()), 0); }, true);
    ASSERT_EQ(attacker.exit_code, 0);
    EXPECT_EQ(LoadUnderPolicy(dir_.Str() + "/ours.dll"), "outcome " + std::to_string(PIMGR_OUTCOME_LOADED));
    EXPECT_EQ(LoadUnderPolicy(his_link), kRefused);
    // A file of root's in the sticky directory passes.
    zqtest::WriteFile(dir_.Str() + "/shared/p.dll", zqtest::ReadFile(zqtest::FixturePath("alpha")));
    ASSERT_TRUE(Chmod(dir_.Str() + "/shared/p.dll", 0755));
    EXPECT_EQ(LoadUnderPolicy(dir_.Str() + "/shared/p.dll"), "outcome " + std::to_string(PIMGR_OUTCOME_LOADED));
}
#endif

}  // namespace
