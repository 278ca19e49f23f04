// The crash journal across real processes: a plugin that crashes the host
// is quarantined by the next host until the file changes or is cleared; a
// journal in use by a running process is refused to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "journal_host_run.h"
#include "zqportable/journallayout.h"
#include "zqtest.h"
#include "zqtest_platform.h"

namespace {

class CrashJournal : public ::testing::Test {
protected:
    zqtest::ScratchDir tree_;
    zqtest::ScratchDir state_;
    std::string journal_ = state_.Str() + "/journal";
    std::string alpha_ = tree_.AddFixture("alpha", "a.dll");
    std::string beta_ = tree_.AddFixture("beta", "later/b.dll");
};

TEST_F(CrashJournal, CrashedFileIsQuarantinedUntilItChanges) {
    std::string crasher = tree_.AddFixture("crash_in_init", "crashing/crasher.dll");

    Host first = RunHost(journal_, tree_.Str());
    EXPECT_FALSE(first.Finished()) << first.output;
    EXPECT_TRUE(first.Says("journal 1")) << first.output;
    EXPECT_TRUE(first.Says(Loaded(alpha_))) << first.output;

    for (int run = 0; run < 2; ++run) {  // the second host, and the next while the file is unchanged
        Host next = RunHost(journal_, tree_.Str());
        EXPECT_TRUE(next.Finished()) << next.output;
        EXPECT_TRUE(next.Says(StoppedTheHost(crasher))) << next.output;
        EXPECT_TRUE(next.Says("quarantined " + crasher)) << next.output;
        EXPECT_TRUE(next.Says(Loaded(alpha_))) << next.output;
        EXPECT_TRUE(next.Says(Loaded(beta_))) << next.output;
    }

    // Rebuilt (the same bytes written again): it is tried again, and crashes again.
    std::filesystem::remove(crasher);
    tree_.AddFixture("crash_in_init", "crashing/crasher.dll");
    Host rebuilt = RunHost(journal_, tree_.Str());
    EXPECT_FALSE(rebuilt.Finished()) << rebuilt.output;
    EXPECT_FALSE(rebuilt.Says("quarantined " + crasher)) << rebuilt.output;

    // Mended: tried again and loaded.
    tree_.AddFixture("gamma", "crashing/crasher.dll");
    Host mended = RunHost(journal_, tree_.Str());
    EXPECT_TRUE(mended.Finished()) << mended.output;
    EXPECT_TRUE(mended.Says(Loaded(crasher))) << mended.output;
}

TEST_F(CrashJournal, CrashInZqpExitIsQuarantinedToo) {
    std::string crasher = tree_.AddFixture("crash_in_exit", "crashing/crasher.dll");
    Host first = RunHost(journal_, tree_.Str());
    EXPECT_FALSE(first.Finished()) << first.output;
    EXPECT_TRUE(first.Says(Loaded(crasher))) << first.output;

    Host second = RunHost(journal_, tree_.Str());
    EXPECT_TRUE(second.Finished()) << second.output;
    EXPECT_TRUE(second.Says(StoppedTheHost(crasher))) << second.output;
}

// A host given a relative tree that changes its directory between the scan
// and the shutdown: a crash in zqpExit is still recorded under the file's
// own absolute path, so that the next start, from the first directory,
// keeps the file out.
TEST_F(CrashJournal, CrashInZqpExitAfterTheHostChangedDirectoryIsQuarantined) {
    tree_.AddFixture("crash_in_exit", "crashing/crasher.dll");
    const std::string parent = tree_.Path().parent_path().string();
    const std::string tree = tree_.Path().filename().string();
    const std::string crasher = tree + "/crashing/crasher.dll";
    Host first = RunHostWith(journal_, tree, {"cd=" + parent, "cd-before-exit=" + state_.Str()});
    EXPECT_FALSE(first.Finished()) << first.output;
    EXPECT_TRUE(first.Says(Loaded(crasher))) << first.output;

    Host second = RunHostWith(journal_, tree, {"cd=" + parent});
    EXPECT_TRUE(second.Finished()) << second.output;
    EXPECT_TRUE(second.Says(StoppedTheHost(crasher))) << second.output;
}

// A plugin that loads another file from its zqpInit or zqpExit and then
// crashes is still the one quarantined, whether the file it loaded was there
// (its own step recorded and ended) or not.
TEST(CrashJournalNested, PluginCrashingAfterANestedLoadIsQuarantined) {
    struct Case {
        const char *fixture;
        bool nested_file_exists;
    };
    for (Case c : {Case{"crash_in_init_nested", true}, Case{"crash_in_init_nested", false},
                   Case{"crash_in_exit_nested", true}, Case{"crash_in_exit_nested", false}}) {
        SCOPED_TRACE(std::string(c.fixture) + (c.nested_file_exists ? ", nested file there" : ", nested file missing"));
        zqtest::ScratchDir tree, state;
        std::string journal = state.Str() + "/journal";
        std::string crasher = tree.AddFixture(c.fixture, "crashing/crasher.dll");
        std::string nested = state.Str() + "/elsewhere/gamma.dll";
        if (c.nested_file_exists) state.AddFixture("gamma", "elsewhere/gamma.dll");

        Host first = RunHost(journal, tree.Str(), false, nested);
        EXPECT_FALSE(first.Finished()) << first.output;
        Host second = RunHost(journal, tree.Str(), false, nested);
        EXPECT_TRUE(second.Finished()) << second.output;
        EXPECT_TRUE(second.Says(StoppedTheHost(crasher))) << second.output;
        EXPECT_TRUE(second.Says("quarantined " + crasher)) << second.output;
        EXPECT_EQ(second.output.find("quarantined " + nested), std::string::npos) << second.output;
    }
}

struct Listed {
    std::vector<std::pair<std::string, std::string>> entries;
    int stop_after = -1;  // the callback returns 0 at this entry
    bool clear_each = false;
};

int ListEntry(const char *path, const char *reason, void *user) {
    auto *listed = static_cast<Listed *>(user);
    listed->entries.emplace_back(path, reason);
    if (listed->clear_each) PIMGR_ClearQuarantine(path);
    return static_cast<int>(listed->entries.size()) == listed->stop_after ? 0 : 1;
}

// Two files that stopped two hosts, one in zqpInit and one in zqpExit, are
// both listed with a reason; the walk stops when told, and goes on over the
// entries it began with when the callback clears them.
TEST_F(CrashJournal, QuarantineIsListed) {
    std::string in_init = tree_.AddFixture("crash_in_init", "crashing/in_init.dll");
    std::string in_exit = tree_.AddFixture("crash_in_exit", "crashing/in_exit.dll");
    EXPECT_FALSE(RunHost(journal_, tree_.Str()).Finished());
    EXPECT_FALSE(RunHost(journal_, tree_.Str()).Finished());

    Listed none;
    EXPECT_EQ(PIMGR_EnumQuarantine(ListEntry, &none), 0) << "no journal in use";
    ASSERT_EQ(PIMGR_SetCrashJournal(journal_.c_str()), 1);
    EXPECT_EQ(PIMGR_EnumQuarantine(nullptr, nullptr), 0);

    Listed all;
    ASSERT_EQ(PIMGR_EnumQuarantine(ListEntry, &all), 2);
    // Absolute paths in the system's own form (backslashes on Windows).
    auto native = [](const std::string &path) { return std::filesystem::path(path).make_preferred().string(); };
    std::vector<std::string> paths;
    for (const auto &entry : all.entries) {
        paths.push_back(native(entry.first));
        EXPECT_EQ(entry.second, "stopped the host during its last load") << entry.first;
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{native(in_exit), native(in_init)}));

    Listed first_only;
    first_only.stop_after = 1;
    EXPECT_EQ(PIMGR_EnumQuarantine(ListEntry, &first_only), 1);
    EXPECT_EQ(first_only.entries.size(), 1u);

    Listed clearing;
    clearing.clear_each = true;
    EXPECT_EQ(PIMGR_EnumQuarantine(ListEntry, &clearing), 2);
    EXPECT_EQ(clearing.entries, all.entries);
    Listed after;
    EXPECT_EQ(PIMGR_EnumQuarantine(ListEntry, &after), 0) << "every entry cleared";
    PIMGR_SetCrashJournal(nullptr);
}

TEST_F(CrashJournal, ClearedQuarantineLetsTheFileBeTriedAgain) {
    tree_.AddFixture("crash_in_init", "crashing/crasher.dll");
    EXPECT_FALSE(RunHost(journal_, tree_.Str()).Finished());
    Host cleared = RunHost(journal_, tree_.Str(), true);
    EXPECT_TRUE(cleared.Says("cleared 1")) << cleared.output;
    EXPECT_FALSE(cleared.Finished()) << "tried again, crashed again:\n" << cleared.output;
}

TEST_F(CrashJournal, JournalOfARunningProcessIsRefusedToAnother) {
    ASSERT_EQ(PIMGR_SetCrashJournal(journal_.c_str()), 1);
    Host other = RunHost(journal_, tree_.Str());
    EXPECT_TRUE(other.Says("journal 0")) << other.output;
    EXPECT_TRUE(other.Finished()) << "a host without a journal still loads:\n" << other.output;
    EXPECT_TRUE(other.Says(Loaded(alpha_))) << other.output;
    PIMGR_SetCrashJournal(nullptr);
    EXPECT_TRUE(RunHost(journal_, tree_.Str()).Says("journal 1")) << "free again once given up";
}

TEST(CrashJournalFile, WhatIsNoJournalIsLeftAlone) {
    zqtest::ScratchDir dir;
    std::string other = dir.Str() + "/notes.txt";
    zqtest::WriteFile(other, "not a journal\n");
    EXPECT_EQ(PIMGR_SetCrashJournal(other.c_str()), 0);
    EXPECT_EQ(zqtest::ReadFile(other), "not a journal\n");
    EXPECT_EQ(PIMGR_SetCrashJournal(dir.Str().c_str()), 0) << "a directory";
    EXPECT_EQ(PIMGR_SetCrashJournal((dir.Str() + "/missing/journal").c_str()), 0);
    EXPECT_EQ(PIMGR_SetCrashJournal(""), 0);
    EXPECT_EQ(PIMGR_SetCrashJournal(nullptr), 0);
    EXPECT_EQ(PIMGR_ClearQuarantine(nullptr), 0) << "no journal in use";
}

TEST(CrashJournalFile, NothingQuarantinedNothingCleared) {
    zqtest::ScratchDir dir;
    ASSERT_EQ(PIMGR_SetCrashJournal((dir.Str() + "/journal").c_str()), 1);
    EXPECT_EQ(PIMGR_ClearQuarantine(nullptr), 0);
    zqtest::CaptureMessages();
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    PIMGR_Exit();
    EXPECT_EQ(PIMGR_ClearQuarantine(nullptr), 0) << "a finished load leaves nothing behind";
}

// A damaged quarantine line, here one whose length would wrap around, is
// dropped with what follows it: the journal is still taken, and rewritten.
TEST(CrashJournalFile, DamagedQuarantineIsDropped) {
    zqtest::ScratchDir dir;
    std::string journal = dir.Str() + "/journal";
    std::string idle = zqplatform::kJournalMagic + ("-" + std::string(zqplatform::kJournalSlotSize - 2, ' ')) + "\n";
    zqtest::WriteFile(journal, idle + "Q 1 2 3 4 18446744073709551615 \n\n/p/a.dll\n");
    ASSERT_EQ(PIMGR_SetCrashJournal(journal.c_str()), 1);
    EXPECT_EQ(PIMGR_ClearQuarantine(nullptr), 0) << "nothing quarantined";
    PIMGR_SetCrashJournal(nullptr);
    EXPECT_EQ(zqtest::ReadFile(journal), idle);
}

// A journal's tail is written again when it is taken only where that changes
// it: each row is the tail a journal holds and the tail it holds once taken
// and given up again.
struct TailCase {
    const char *name;
    std::string before;
    std::string after;
};

class CrashJournalTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(CrashJournalTail, IsRewrittenOnlyWhereItWouldChange) {
    zqtest::ScratchDir dir;
    std::string journal = dir.Str() + "/journal";
    std::string idle = zqplatform::kJournalMagic + ("-" + std::string(zqplatform::kJournalSlotSize - 2, ' ')) + "\n";
    zqtest::WriteFile(journal, idle + GetParam().before);
    ASSERT_EQ(PIMGR_SetCrashJournal(journal.c_str()), 1);
    PIMGR_SetCrashJournal(nullptr);
    EXPECT_EQ(zqtest::ReadFile(journal), idle + GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Taken, CrashJournalTail,
    ::testing::Values(TailCase{"whole_and_unchanged", "K 1 2 3 4 5 P\nK 6 7 8 9 10 N\n",
                               "K 1 2 3 4 5 P\nK 6 7 8 9 10 N\n"},
                      TailCase{"two_records_of_one_file", "K 1 2 3 4 5 R\nK 1 2 3 4 6 P\n", "K 1 2 3 4 6 P\n"},
                      TailCase{"a_damaged_end", "K 1 2 3 4 5 P\nK 1 2\n", "K 1 2 3 4 5 P\n"}
#if !defined(_WIN32)
                      ,
                      TailCase{"a_quarantined_file_gone_from_its_path",
                               "Q 1 2 3 4 5 21 /zq-no-such-dir/a.dll 6 reason\nK 6 7 8 9 10 N\n", "K 6 7 8 9 10 N\n"}
#endif
                      ),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
