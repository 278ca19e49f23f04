// The crash journal as a second, unprivileged user (65534) attacks it: a
// journal he owns or can reach through a link of his, a directory of his, a
// lock or a lease he holds. A root host must refuse such a journal, say why,
// and never wait on him; nothing of his may keep a plugin out or make root
// write where he points.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "load_outcome.h"
#include "privilege.h"
#include "zqportable/journallayout.h"
#include "zqtest.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

bool Chown(const fs::path &path) { return lchown(path.c_str(), kNobody, kNobody) == 0; }

// StartHolder's answer when the child could not become user 65534: no fault
// of the attack, and never to be taken for one.
constexpr pid_t kCouldNotDrop = -2;

// Runs attack in a forked child (as user and group 65534 when drop is set)
// and returns its pid once the attack says, through a pipe, that it is in
// place; the child then stays, holding what it took (a lock, a lease), until
// it is killed. -1 when the attack failed, kCouldNotDrop when the child could
// not give up root's privileges.
pid_t StartHolder(const std::function<bool()> &attack, bool drop) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        bool dropped = !drop || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
        char done = !dropped ? 'd' : attack() ? 'y' : 'n';
        if (write(ready[1], &done, 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(ready[1]);
    char done = 'n';
    bool said = read(ready[0], &done, 1) == 1;
    close(ready[0]);
    if (said && done == 'y') return child;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return said && done == 'd' ? kCouldNotDrop : -1;
}

pid_t StartAttacker(const std::function<bool()> &attack) { return StartHolder(attack, true); }

void StopAttacker(pid_t child) {
    if (child <= 0) return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A quarantine entry in the journal's own layout for the file at path, as
// the attacker would forge it: the file's identity as the system gives it.
std::string ForgedJournal(const std::string &path) {
    struct stat info;
    stat(path.c_str(), &info);
    zqplatform::FileIdentity identity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                                      static_cast<uint64_t>(info.st_size),
                                      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                                      static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
    std::string text(zqplatform::kJournalMagic, zqplatform::kJournalMagicLength);
    std::string slot(zqplatform::kJournalSlotSize, ' ');
    slot[0] = zqplatform::kJournalStepReturned;
    slot.back() = '\n';
    text += slot;
    char area[zqplatform::kJournalSlotSize + zqplatform::kJournalReasonLimit + 32];
    text.append(area,
                zqplatform::FormatQuarantineRecord(identity, fs::absolute(path).c_str(), "forged", area, sizeof area));
    return text;
}

bool WriteText(const fs::path &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

std::string AllMessages() {
    std::string all;
    for (const auto &message : zqtest::Messages()) all += message.text + "\n";
    return all;
}

// A root-owned directory (0755) that the attacker can reach, with a tree of
// one good plugin and a root-only vault beside it.
class JournalUnderAttack : public ::testing::Test {
protected:
    void SetUp() override {
        ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
        chmod(scratch_.Path().c_str(), 0755);
        fs::create_directories(state_);
        fs::create_directories(vault_);
        chmod(vault_.c_str(), 0700);
        alpha_ = scratch_.AddFixture("alpha", "tree/a.dll");
        zqtest::CaptureMessages();
        PIMGR_SetLoadObserver(load_outcome::RememberOutcome, nullptr);
    }
    void TearDown() override { PIMGR_SetCrashJournal(nullptr); }

    // The journal is refused with a message that names it and gives why.
    void ExpectRefused(const std::string &journal, const std::string &why) {
        EXPECT_EQ(PIMGR_SetCrashJournal(journal.c_str()), 0) << "the attacker's journal was taken";
        std::string said = AllMessages();
        EXPECT_NE(said.find("Crash journal <" + journal + "> not used: " + why), std::string::npos) << said;
    }
    // The good plugin loads: nothing the attacker wrote kept it out.
    void ExpectGoodPluginLoads() {
        PIMGR_Init(nullptr, (scratch_.Path() / "tree").c_str(), 0, 0, 0);
        EXPECT_EQ(load_outcome::g_outcome, PIMGR_OUTCOME_LOADED) << load_outcome::g_detail;
        PIMGR_Exit();
    }

    zqtest::ScratchDir scratch_;
    fs::path state_ = scratch_.Path() / "state";
    fs::path vault_ = scratch_.Path() / "vault";
    fs::path journal_ = state_ / "journal";
    std::string alpha_;
};

// A journal file of his, holding his forged quarantine entry for a good
// plugin: taken, it kept that plugin out of a root host.
TEST_F(JournalUnderAttack, HisJournalFileWithAForgedQuarantineIsRefused) {
    ASSERT_TRUE(WriteText(journal_, ""));
    ASSERT_TRUE(Chown(journal_));
    std::string forged = ForgedJournal(alpha_);
    pid_t attacker = StartAttacker([&] { return WriteText(journal_, forged); });
    ASSERT_GT(attacker, 0) << "the attacker could not write his journal";
    StopAttacker(attacker);
    ExpectRefused(journal_.string(), "the file is owned by another user");
    ExpectGoodPluginLoads();
}

// His lock on a journal of his: the host is told the real reason, the owner,
// not that another pimgr holds it.
TEST_F(JournalUnderAttack, HisLockedJournalFileIsRefusedForItsOwner) {
    ASSERT_TRUE(WriteText(journal_, ""));
    ASSERT_TRUE(Chown(journal_));
    pid_t attacker = StartAttacker([&] {
        int fd = open(journal_.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;  // kept open until he is killed
    });
    ASSERT_GT(attacker, 0) << "the attacker could not lock his journal";
    ExpectRefused(journal_.string(), "the file is owned by another user");
    StopAttacker(attacker);
}

// A read lease makes an open for writing wait until the holder lets go or
// the system's lease-break time (45 s by default) runs out. The open must not
// wait at all: the call returns long before that time. The lease is his on
// his file, and root's own on root's file, where the refusal must say so.
TEST_F(JournalUnderAttack, ALeasedJournalIsRefusedWithoutWaiting) {
    long break_seconds = 45;
    std::ifstream("/proc/sys/fs/lease-break-time") >> break_seconds;
    struct Case {
        const char *whose;
        bool his;
        std::string why;
    } const cases[] = {{"his", true, "the file is owned by another user"},
                       {"root's", false, "another process holds a lease on it"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.whose);
        ASSERT_TRUE(WriteText(journal_, ""));
        if (c.his) {
            ASSERT_TRUE(Chown(journal_));
        }
        auto lease = [&] {
            signal(SIGIO, SIG_IGN);  // told to let go, the holder does not
            int fd = open(journal_.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
        };
        pid_t holder = StartHolder(lease, c.his);
        if (holder == kCouldNotDrop) ZQ_SKIP_WITHOUT_PRIVILEGE("cannot give up root's privileges here");
        if (holder <= 0) GTEST_SKIP() << "this file system grants no lease";
        auto start = std::chrono::steady_clock::now();
        ExpectRefused(journal_.string(), c.why);
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(waited.count(), break_seconds / 2) << "the open waited for the lease to be broken";
        StopAttacker(holder);
        fs::remove(journal_);
        zqtest::Messages().clear();
    }
}

// His directory, his links, and what group or others may write: each journal
// refused, and nothing written where he points.
TEST_F(JournalUnderAttack, AJournalAnotherUserCouldChangeIsRefusedAndNothingIsWritten) {
    fs::path his = scratch_.Path() / "his";
    fs::create_directories(his);
    ASSERT_TRUE(Chown(his));
    fs::path victim = vault_ / "victim", planted = vault_ / "planted";
    ASSERT_TRUE(WriteText(victim, ""));
    struct Case {
        const char *attack;
        fs::path journal;
        std::function<bool()> his_part;  // done as 65534
        std::string why;
    } const cases[] = {
        {"his directory", his / "journal", [] { return true; }, "its directory is owned by another user"},
        {"his link to root's empty file", his / "journal",
         [&] { return symlink(victim.c_str(), (his / "journal").c_str()) == 0; },
         "its directory is owned by another user"},
        {"his link to a name in a root-only directory", his / "journal",
         [&] { return symlink(planted.c_str(), (his / "journal").c_str()) == 0; },
         "its directory is owned by another user"},
        {"his link as the directory", his / "vault-link" / "journal",
         [&] { return symlink(vault_.c_str(), (his / "vault-link").c_str()) == 0; },
         "its directory is reached through a link owned by another user"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attack);
        fs::remove_all(his);
        fs::create_directories(his);
        ASSERT_TRUE(Chown(his));
        pid_t attacker = StartAttacker(c.his_part);
        ASSERT_GT(attacker, 0) << "the attacker could not set up";
        StopAttacker(attacker);
        ExpectRefused(c.journal.string(), c.why);
        PIMGR_SetCrashJournal(nullptr);
        EXPECT_EQ(zqtest::ReadFile(victim), "") << "root's file was filled";
        EXPECT_FALSE(fs::exists(planted)) << "root created a file where he pointed";
        EXPECT_FALSE(fs::exists(vault_ / "journal")) << "root created a file where he pointed";
        fs::file_status left = fs::symlink_status(his / "journal");
        EXPECT_TRUE(!fs::exists(left) || fs::is_symlink(left)) << "root created a file in his directory";
        zqtest::Messages().clear();
    }
}

// Root's own directory and file with a write bit for group or others, and a
// link of root's at the journal's name: refused all the same (anyone in the
// group, or anyone at all, could forge entries; a link is never followed).
TEST_F(JournalUnderAttack, SharedModesAndLinksAreRefusedOnRootsOwnFiles) {
    struct Case {
        const char *what;
        mode_t directory_mode;
        mode_t file_mode;  // 0: no file
        bool link;
        std::string why;
    } const cases[] = {
        {"a group-writable directory", 0775, 0, false, "its directory is writable by group or others"},
        {"a sticky directory anyone may write to", 01777, 0, false, "its directory is writable by group or others"},
        {"a file anyone may write to", 0755, 0666, false, "the file is writable by group or others"},
        {"a group-writable file", 0755, 0620, false, "the file is writable by group or others"},
        {"a link of root's", 0755, 0, true, "it is a link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(journal_);
        chmod(state_.c_str(), c.directory_mode);
        if (c.file_mode != 0) {
            ASSERT_TRUE(WriteText(journal_, ""));
            chmod(journal_.c_str(), c.file_mode);
        }
        if (c.link) fs::create_symlink(vault_ / "victim", journal_);
        ExpectRefused(journal_.string(), c.why);
        PIMGR_SetCrashJournal(nullptr);
        zqtest::Messages().clear();
    }
    EXPECT_FALSE(fs::exists(vault_ / "victim")) << "the link was followed";
    chmod(state_.c_str(), 0755);
    fs::remove(journal_);
    EXPECT_EQ(PIMGR_SetCrashJournal(journal_.c_str()), 1) << "a journal of root's own is taken";
    struct stat info;
    ASSERT_EQ(stat(journal_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "made for its owner alone";
}

// Where the journal lies is judged as a plugin file is: every directory from
// the root down to the journal's own, each owned by root or the effective
// user and writable by neither group nor others unless sticky. A journal
// below a directory that rule refuses is refused, with a plugin in the same
// directory under the trusted-files policy; the usual places are taken.
TEST_F(JournalUnderAttack, EveryDirectoryAboveTheJournalIsJudgedAsAPluginsAre) {
    struct Case {
        const char *what;
        mode_t above_mode;
        bool above_his;
        mode_t own_mode;
        bool taken;
    } const cases[] = {
        {"his directory above", 0755, true, 0700, false},
        {"a group-writable directory above", 0775, false, 0700, false},
        {"a directory above anyone may write to", 0777, false, 0755, false},
        {"a 0700 directory of root's", 0755, false, 0700, true},
        {"a 0755 directory of root's", 0755, false, 0755, true},
        {"a 0700 directory under a sticky one anyone may write to", 01777, false, 0700, true},
    };
    const fs::path above = scratch_.Path() / "above", own = above / "own", journal = own / "journal";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(above);
        std::string plugin = scratch_.AddFixture("alpha", "above/own/p.dll");
        ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
        ASSERT_EQ(chmod(own.c_str(), c.own_mode), 0);
        ASSERT_EQ(chmod(above.c_str(), c.above_mode), 0);
        if (c.above_his) {
            ASSERT_TRUE(Chown(above));
        }
        if (c.taken) {
            EXPECT_EQ(PIMGR_SetCrashJournal(journal.c_str()), 1) << AllMessages();
        } else {
            ExpectRefused(journal.string(), "a directory above it could be changed by another user");
            EXPECT_FALSE(fs::exists(journal)) << "a refused journal was created";
        }
        PIMGR_SetCrashJournal(nullptr);
        ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_TRUSTED_FILES), 1);
        EXPECT_EQ(PIMGR_LoadByName(plugin.c_str()), c.taken ? 1 : 0) << "the plugin rule judged otherwise";
        PIMGR_Exit();
        ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_DEFAULT), 1);
        zqtest::Messages().clear();
    }
}

}  // namespace
