// The probe and the crash journal across real processes, in what only POSIX
// and ELF files have: damage patched through a file's dynamic section, an
// edit that keeps size and write time (only the change time tells), a host
// killed by a signal inside a step, a journal of version 1. The cases every
// platform shares are in probe_test.cpp.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_file.h"
#include "journal_host_run.h"
#include "probe_helper_run.h"
#include "zqplatform/journallayout.h"
#include "zqtest.h"

namespace {

// A copy of a built fixture with one dynamic entry's value replaced,
// found through the file's own headers.
std::string WithDynamicEntry(const std::string &fixture, ElfW(Sxword) tag, uint64_t value) {
    zqtest::ElfFile file(fixture);
    file.SetEntry(tag, value);
    return file.Bytes();
}

// Damage the export reader sees is refused before anything maps the file, in
// the probe and in the host alike, at every start: such a file is never
// quarantined, as it never ran, and is not probed again.
TEST(Probe, DamageTheReaderSeesIsRefusedUnmapped) {
    zqtest::ScratchDir tree, state;
    std::string journal = state.Str() + "/journal";
    CountedHelper helper(state);
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    const Harmful refused[] = {
        // The loader would call an initialiser inside the file's header.
        {"wild_init.dll", WithDynamicEntry("gamma", DT_INIT, 0x10), nullptr},
        // The loader would read the finalisers' addresses from the file's header when it unloads it.
        {"broken_fini.dll", WithDynamicEntry("gamma", DT_FINI_ARRAY, 0), nullptr},
    };
    ExpectRefusedAtEveryStart(journal, tree, helper, alpha, WriteIntoTree(tree, refused));
    // The journal remembers what the reader refused, as it remembers a
    // rejected plugin: the second start has nothing new to probe.
    EXPECT_EQ(helper.Starts(), 1u);
}

// A known plugin rewritten in place with bytes that crash the loader, its
// size and write time put back: only the change time tells, and it is
// probed again instead of being mapped by the host as a known file.
TEST(Probe, EditKeepingSizeAndWriteTimeIsProbedAgain) {
    zqtest::ScratchDir tree, state;
    std::string journal = state.Str() + "/journal";
    CountedHelper helper(state);
    std::string plugin = tree.AddFixture("gamma", "g.dll");
    EXPECT_TRUE(RunHostWith(journal, tree.Str(), {helper.Option()}).Says(Loaded(plugin)));
    EXPECT_TRUE(RunHostWith(journal, tree.Str(), {helper.Option()}).Says(Loaded(plugin)));
    ASSERT_EQ(helper.Starts(), 1u);

    struct stat before;
    ASSERT_EQ(stat(plugin.c_str(), &before), 0);
    std::string damaged = WithDynamicEntry("gamma", DT_INIT, 0x10);
    ASSERT_EQ(damaged.size(), static_cast<std::size_t>(before.st_size));
    zqtest::WriteFile(plugin, damaged);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, plugin.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(plugin.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "rewritten in place";

    // Taken for the known plugin, the file would skip the export reader and
    // crash the host; looked at again, the reader refuses it unmapped.
    Host edited = RunHostWith(journal, tree.Str(), {helper.Option()});
    EXPECT_TRUE(edited.Finished()) << edited.output;
    EXPECT_TRUE(edited.Says("[2] Could not open plugin <" + plugin + ">.")) << edited.output;
    EXPECT_EQ(helper.Starts(), 2u) << "probed again";
}

}  // namespace

namespace {

// The step slot is stores into a shared mapping of the journal: a host ended
// by any signal inside a plugin's zqpInit or zqpExit leaves a journal that
// names the plugin, read back here from the file itself and by the next host.
TEST(JournalSlot, HostKilledInAStepLeavesTheStepInTheFile) {
    for (const char *step : {"init", "exit"}) {
        for (int signal : {SIGKILL, SIGSEGV, SIGABRT}) {
            std::string at = std::string(step) + ":" + std::to_string(signal);
            SCOPED_TRACE(at);
            zqtest::ScratchDir tree, state;
            std::string journal = state.Str() + "/journal";
            std::string killer = tree.AddFixture("step_killer", "k.dll");
            std::string alpha = tree.AddFixture("alpha", "a.dll");
            setenv("ZQ_KILL_AT", at.c_str(), 1);
            Host killed = RunHostWith(journal, tree.Str(), {});
            unsetenv("ZQ_KILL_AT");
            EXPECT_FALSE(killed.Finished()) << killed.output;

            std::string text = zqtest::ReadFile(journal);
            ASSERT_TRUE(zqplatform::HoldsJournal(text.data(), text.size()));
            zqplatform::JournalRecord running{};
            ASSERT_TRUE(zqplatform::ReadUnfinishedStep(text.data(), &running));
            EXPECT_EQ(std::string(running.path, running.path_length), killer);

            Host next = RunHostWith(journal, tree.Str(), {});
            EXPECT_TRUE(next.Finished()) << next.output;
            EXPECT_TRUE(next.Says(StoppedTheHost(killer))) << next.output;
            EXPECT_TRUE(next.Says(Loaded(alpha))) << next.output;
        }
    }
}

}  // namespace

namespace {

int Collect(const char *path, const char *reason, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(std::string(path) + " | " + reason);
    return 1;
}

// A journal of version 1 is taken: an entry whose file is still there
// unchanged keeps it out (under its absolute path, with the change time it
// lacked); a relative entry that does not lead anywhere from here is kept,
// not dropped; an absolute one whose file is gone is dropped. The journal is
// then version 2.
TEST(JournalVersionOne, IsReadAndWrittenBackAsVersionTwo) {
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "a.dll");
    struct stat info;
    ASSERT_EQ(stat(plugin.c_str(), &info), 0);
    auto line = [](const struct stat &id, const std::string &path) {
        return "Q " + std::to_string(id.st_dev) + " " + std::to_string(id.st_ino) + " " + std::to_string(id.st_size) +
               " " + std::to_string(static_cast<int64_t>(id.st_mtim.tv_sec) * 1000000000 + id.st_mtim.tv_nsec) + " " +
               std::to_string(path.size()) + " " + path + "\n";
    };
    std::string gone = dir.Str() + "/gone.dll";
    std::string slot = "-" + std::string(zqplatform::kJournalSlotSize - 2, ' ') + "\n";
    std::string journal = dir.Str() + "/journal";
    zqtest::WriteFile(journal, zqplatform::kJournalMagicVersion1 + slot + line(info, plugin) +
                                   line(info, "nowhere/x.dll") + line(info, gone));

    ASSERT_EQ(PIMGR_SetCrashJournal(journal.c_str()), 1);
    std::vector<std::string> entries;
    PIMGR_EnumQuarantine(Collect, &entries);
    const std::string reason = " | stopped the host during its last load";
    EXPECT_EQ(entries, (std::vector<std::string>{plugin + reason, "nowhere/x.dll" + reason}));
    zqtest::CaptureMessages();
    EXPECT_EQ(PIMGR_LoadByName(plugin.c_str()), 0) << "still quarantined";
    PIMGR_SetCrashJournal(nullptr);
    EXPECT_EQ(zqtest::ReadFile(journal).substr(0, zqplatform::kJournalMagicLength), zqplatform::kJournalMagic);
}

}  // namespace
