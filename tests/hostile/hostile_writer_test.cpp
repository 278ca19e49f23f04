// Another local user against the settings writer. The host runs as root; the
// attacker is a child that has given up root's privileges (user 65534) and
// may create, remove and rename names in the directory the settings file
// lives in, but cannot touch the plugin. Whatever it plants there, the
// host's write lands on the file it read or nowhere, and the files the
// attacker points at stay as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_util.h"
#include "privilege.h"
#include "zqdatamgr.h"
#include "zqtest.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kAttacker = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr const char *kOld = "[s]\nk=old\n";
constexpr const char *kVictimText = "root:x:0:0:root:/root:/bin/sh\n";

#define SKIP_UNLESS_ROOT() ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER()

// A directory that the attacker may write to (as /tmp, but without the
// sticky bit: it may also remove the host's files), with a root-owned file
// beside it that the attacker must never get written.
class WriterAttack : public ::testing::Test {
protected:
    void SetUp() override {
        area_ = dir_.Path() / "shared";
        fs::create_directory(area_);
        hostile::OpenToEveryone(area_);
        fs::permissions(area_, fs::perms::all);
        victim_ = (dir_.Path() / "victim").string();
        zqtest::WriteFile(victim_, kVictimText);
        ini_ = (area_ / "plugin.ini").string();
    }

    // Runs body as the attacker; fails the test when it could not run.
    void Attack(const std::function<bool()> &body) {
        hostile::ChildRun run =
            hostile::RunInChild([&](std::string &output) { output = body() ? "ok" : "failed"; }, true);
        ASSERT_TRUE(run.exited_normally && run.exit_code == 0) << "exit " << run.exit_code << ", signal " << run.signal;
        ASSERT_EQ(run.output, "ok") << "the attacker's own steps failed";
    }
    // The attacker puts a symbolic link to target in place of the settings file.
    void PlantLink(const std::string &target) {
        Attack([&] {
            return (unlink(ini_.c_str()) == 0 || errno == ENOENT) && symlink(target.c_str(), ini_.c_str()) == 0;
        });
    }

    void ExpectVictimUntouched() {
        EXPECT_EQ(zqtest::ReadFile(victim_), kVictimText);
        struct stat st;
        ASSERT_EQ(stat(victim_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }

    zqtest::ScratchDir dir_;
    fs::path area_;
    std::string victim_, ini_;
};

TEST_F(WriterAttack, LinkSwappedInAfterTheReadIsNotWrittenThrough) {
    SKIP_UNLESS_ROOT();
    zqtest::WriteFile(ini_, kOld);
    SettingsFile file = TEXTIO_ReadFile(ini_.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(TEXTIO_SetValue(file, "s", "k", "attacker's text"), 1);
    PlantLink(victim_);
    EXPECT_EQ(TEXTIO_WriteFile(file, 0), 0) << "the settings path no longer names the file read";
    ExpectVictimUntouched();
    EXPECT_TRUE(fs::is_symlink(ini_));
    EXPECT_EQ(TEXTIO_WriteFile(file, 0), 0) << "and it stays refused: the change is still pending";
    TEXTIO_FreeTextFile(file);
}

// A link planted before the read, to an existing file or to one that does
// not exist yet: the settings file counts as unreadable, so nothing is read
// through it, nothing is stored and nothing is created.
TEST_F(WriterAttack, LinkPlantedBeforeTheReadMakesTheFileUnreadable) {
    SKIP_UNLESS_ROOT();
    const std::string created = (dir_.Path() / "created").string();
    for (const std::string &target : {victim_, created}) {
        SCOPED_TRACE(target);
        PlantLink(target);
        SettingsFile file = TEXTIO_ReadFile(ini_.c_str());
        EXPECT_EQ(file, nullptr);
        if (file != nullptr) {
            TEXTIO_AddSection(file, "s");
            TEXTIO_AddKey(file, "s", "k", "attacker's text");
            TEXTIO_WriteFile(file, 0);
            TEXTIO_FreeTextFile(file);
        }
        ExpectVictimUntouched();
        EXPECT_FALSE(fs::exists(created));
    }
}

// The same through the manager: the plugin loads, its settings calls give 0,
// and PIMGR_Exit writes nothing (and has nothing to report).
TEST_F(WriterAttack, PluginUnderAPlantedLinkLoadsWithoutSettings) {
    SKIP_UNLESS_ROOT();
    std::string plugin = dir_.AddFixture("alpha", "shared/plugin.dll");
    PlantLink(victim_);
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    ASSERT_EQ(PIMGR_LoadByName(plugin.c_str()), 1);
    PluginDescriptor *alpha = PIMGR_GetPluginByName("alpha");
    ASSERT_NE(alpha, nullptr);
    char value[64] = "";
    EXPECT_EQ(PIMGR_GetKeyValue(alpha, nullptr, "root", value, sizeof value, nullptr), 0);
    EXPECT_EQ(PIMGR_GetKeyValue(alpha, nullptr, "k", value, sizeof value, "default"), 0);
    EXPECT_EQ(PIMGR_SetKeyValue(alpha, nullptr, "k", "attacker's text"), 0);
    zqtest::Messages().clear();
    PIMGR_Exit();
    ExpectVictimUntouched();
    EXPECT_TRUE(zqtest::Messages().empty()) << hostile::Describe(zqtest::Messages());
}

// The file read is replaced by another one: the change stays in memory, and
// PIMGR_Exit says that it could not be written.
TEST_F(WriterAttack, RefusedWriteAtExitIsReported) {
    SKIP_UNLESS_ROOT();
    std::string plugin = dir_.AddFixture("alpha", "shared/plugin.dll");
    zqtest::WriteFile(ini_, "[alpha]\nk=old\n");
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    ASSERT_EQ(PIMGR_LoadByName(plugin.c_str()), 1);
    ASSERT_EQ(PIMGR_SetKeyValue(PIMGR_GetPluginByName("alpha"), nullptr, "k", "new"), 1);
    Attack([&] {
        std::string replacement = ini_ + ".new";
        int fd = open(replacement.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && write(fd, "planted\n", 8) == 8 && close(fd) == 0 &&
               rename(replacement.c_str(), ini_.c_str()) == 0;
    });
    zqtest::Messages().clear();
    PIMGR_Exit();
    EXPECT_EQ(zqtest::ReadFile(ini_), "planted\n");
    EXPECT_EQ(zqtest::Messages(), (std::vector<zqtest::Message>{{2, "Could not write settings file <" + ini_ + ">."}}))
        << hostile::Describe(zqtest::Messages());
}

// The temporary names of earlier versions (<ini>.zq<pid>-<n>.tmp, n from 0
// to 99) planted in advance no longer stop the write, and are left alone.
TEST_F(WriterAttack, PlantedTemporaryNamesDoNotStopTheWrite) {
    SKIP_UNLESS_ROOT();
    zqtest::WriteFile(ini_, kOld);
    const std::string prefix = ini_ + ".zq" + std::to_string(getpid()) + "-";
    Attack([&] {
        for (int n = 0; n < 100; ++n)
            if (symlink(victim_.c_str(), (prefix + std::to_string(n) + ".tmp").c_str()) != 0) return false;
        return true;
    });
    SettingsFile file = TEXTIO_ReadFile(ini_.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(TEXTIO_SetValue(file, "s", "k", "new"), 1);
    EXPECT_EQ(TEXTIO_WriteFile(file, 0), 1);
    TEXTIO_FreeTextFile(file);
    EXPECT_EQ(zqtest::ReadFile(ini_), "[s]\nk=new\n");
    ExpectVictimUntouched();
    std::size_t planted = 0;
    for (const auto &entry : fs::directory_iterator(area_)) planted += fs::is_symlink(entry.symlink_status());
    EXPECT_EQ(planted, 100u);
}

TEST_F(WriterAttack, HugeSparseFileIsNotRead) {
    zqtest::WriteFile(ini_, kOld);
    ASSERT_EQ(truncate(ini_.c_str(), 2LL << 30), 0);
    SettingsFile file = TEXTIO_ReadFile(ini_.c_str());
    EXPECT_EQ(file, nullptr);
    TEXTIO_FreeTextFile(file);
    struct stat st;
    ASSERT_EQ(stat(ini_.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "still sparse: not rewritten";
}

// A link made by the host's own user (a dotfile manager's) is followed: the
// host here runs as user 65534, in a directory of its own.
TEST_F(WriterAttack, LinkOfTheHostsOwnUserIsWrittenThrough) {
    SKIP_UNLESS_ROOT();
    fs::path home = dir_.Path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), kAttacker, kAttacker), 0);
    const std::string real = (home / "real.ini").string(), link = (home / "plugin.ini").string();
    hostile::ChildRun run = hostile::RunInChild(
        [&](std::string &output) {
            int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || write(fd, kOld, 10) != 10 || close(fd) != 0 || symlink("real.ini", link.c_str()) != 0) return;
            SettingsFile file = TEXTIO_ReadFile(link.c_str());
            output =
                file && TEXTIO_SetValue(file, "s", "k", "new") ? std::to_string(TEXTIO_WriteFile(file, 0)) : "unread";
            TEXTIO_FreeTextFile(file);
        },
        true);
    ASSERT_TRUE(run.exited_normally) << "signal " << run.signal;
    EXPECT_EQ(run.output, "1");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(zqtest::ReadFile(real), "[s]\nk=new\n");
}

// What a replacement keeps of the old file's mode and owner: the permission
// bits, never a set-id or sticky bit; the owner where the writer may give
// it, and where it may not, no write permission for anyone but the new owner.
struct OwnerCase {
    const char *name;
    bool host_is_root;
    mode_t mode;
    uid_t expected_owner;
    mode_t expected_mode;
};

void PrintTo(const OwnerCase &c, std::ostream *out) { *out << c.name; }

class WriterOwnership : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(WriterOwnership, NoSetIdBitAndNoWriteForOthersUnderANewOwner) {
    SKIP_UNLESS_ROOT();
    const OwnerCase &c = GetParam();
    zqtest::ScratchDir dir;
    fs::path home = dir.Path() / "home";
    fs::create_directory(home);
    hostile::OpenToEveryone(home);
    ASSERT_EQ(chown(home.c_str(), kAttacker, kAttacker), 0);  // the host user's own directory
    const std::string ini = (home / "plugin.ini").string();
    zqtest::WriteFile(ini, kOld);
    ASSERT_EQ(chown(ini.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(ini.c_str(), c.mode), 0);

    hostile::ChildRun run = hostile::RunInChild(
        [&](std::string &output) {
            SettingsFile file = TEXTIO_ReadFile(ini.c_str());
            output =
                file && TEXTIO_SetValue(file, "s", "k", "new") ? std::to_string(TEXTIO_WriteFile(file, 0)) : "unread";
            TEXTIO_FreeTextFile(file);
        },
        !c.host_is_root);
    ASSERT_TRUE(run.exited_normally) << "signal " << run.signal;
    ASSERT_EQ(run.output, "1");
    struct stat st;
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.expected_owner);
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(zqtest::ReadFile(ini), "[s]\nk=new\n");
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterOwnership,
                         ::testing::Values(OwnerCase{"RootKeepsOwnerDropsSetUid", true, 04755, kOtherUser, 0755},
                                           OwnerCase{"RootDropsSetGidAndSticky", true, 07775, kOtherUser, 0775},
                                           OwnerCase{"UserDropsSetUid", false, 04755, kAttacker, 0755},
                                           OwnerCase{"UserDropsWriteForOthers", false, 0666, kAttacker, 0644},
                                           OwnerCase{"UserKeepsAPrivateMode", false, 0604, kAttacker, 0604}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
