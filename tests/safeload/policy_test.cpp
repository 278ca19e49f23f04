// The load policy: with PIMGR_POLICY_TRUSTED_FILES a file is refused before
// it is opened when it, or a directory from the scan root down to it, could
// be changed by someone other than root and the effective user.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zqtest.h"
#include "zqtest_platform.h"

#if !defined(_WIN32)
#include <unistd.h>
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
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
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
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES | 0x2u), 0);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_Exit();
}

// Windows cannot enforce the trust rule yet and says so.
TEST(LoadPolicy, TrustedFilesIsAppliedExactlyWhereItCanBeEnforced) {
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), zqtest::OnWindows() ? 0 : 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_DEFAULT), 1);
}

}  // namespace
