// The probe and the crash journal across real processes, in what only POSIX
// and ELF files have: damage patched through a file's dynamic section, an
// edit that keeps size and write time (only the change time tells), a host
// killed by a signal inside a step, a journal of version 1; the helper found
// beside the library, a plugin that needs the library the host found through
// its run path, one that crashes only at exit, a helper that is no helper,
// a host killed while the helper hangs. The cases every platform shares are
// in probe_test.cpp.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elf_file.h"
#include "journal_host_run.h"
#include "probe_helper_run.h"
#include "zqportable/journallayout.h"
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

// What the probe says of each POSIX fault, and the tree that holds them among
// good plugins (and a library that is no plugin).
struct PosixFaults {
    std::string alpha, beta;
    std::vector<std::string> paths;
    std::vector<std::string> details;
    explicit PosixFaults(const zqtest::ScratchDir &tree) {
        alpha = tree.AddFixture("alpha", "a.dll");
        beta = tree.AddFixture("beta", "later/b.dll");
        tree.AddFixture("not_a_plugin", "n.dll");
        const std::pair<const char *, const char *> faults[] = {
            // Needs the manager's library, which the host found through its run path.
            {"fault_crash_linked", "crashed in the probe: signal 11"},
            {"fault_hang", "did not finish within 3 s in the probe"},
            // Its destructor runs only at exit: the helper's own, after it said so.
            {"exit_fault", "crashed in the probe at its exit: signal 11"},
        };
        for (const auto &fault : faults) {
            paths.push_back(tree.AddFixture(fault.first, std::string("bad/") + fault.first + ".dll"));
            details.push_back(fault.second);
        }
    }
    void ExpectFirstStart(const Host &host) const {
        EXPECT_TRUE(host.Finished()) << host.output;
        EXPECT_TRUE(host.Says(Loaded(alpha))) << host.output;
        EXPECT_TRUE(host.Says(Loaded(beta))) << host.output;
        for (std::size_t index = 0; index < paths.size(); ++index)
            EXPECT_TRUE(host.Says(QuarantinedBy(paths[index], details[index]))) << host.output;
    }
    void ExpectLaterStart(const Host &host) const {
        EXPECT_TRUE(host.Finished()) << host.output;
        EXPECT_TRUE(host.Says(Loaded(alpha))) << host.output;
        EXPECT_TRUE(host.Says(Loaded(beta))) << host.output;
        for (std::size_t index = 0; index < paths.size(); ++index)
            EXPECT_TRUE(host.Says("[2] Plugin <" + paths[index] + "> quarantined: " + details[index] + "."))
                << host.output;
    }
};

// The host finds the library through its run path only, and the library
// finds its helper from its own place (in the build tree, bin/ beside lib/),
// which finds the library for a plugin that needs it: the first start ends
// normally with every fault quarantined, and names the helper it uses.
TEST(ProbeHelper, IsFoundBesideTheLibraryAndFindsWhatTheHostLoaded) {
    unsetenv("LD_LIBRARY_PATH");  // the host finds the library through its run path only
    // Built with AddressSanitizer, the helper would catch a crash itself and
    // exit with status 1: it leaves the signals alone, as a helper built
    // without it does.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":handle_segv=0:handle_sigbus=0:handle_abort=0").c_str(), 1);
    zqtest::ScratchDir tree, state;
    PosixFaults faults(tree);
    Host first = RunHostWith(state.Str() + "/journal", tree.Str(), {"probe="});
    EXPECT_TRUE(first.Says("helper 1") && first.Says("policy 1")) << first.output;
    std::string helper = std::filesystem::canonical(ZQ_PROBE_HELPER_BUILT).string();
    EXPECT_TRUE(first.Says("[0] Probe helper <" + helper + "> in use.")) << first.output;
    faults.ExpectFirstStart(first);
    faults.ExpectLaterStart(RunHostWith(state.Str() + "/journal", tree.Str(), {"probe="}));
}

// The second start on the same tree starts no helper, and keeps the faults
// out with the same words.
TEST(ProbeHelper, SecondStartStartsNoHelper) {
    zqtest::ScratchDir tree, state;
    CountedHelper helper(state);
    PosixFaults faults(tree);
    faults.ExpectFirstStart(RunHostWith(state.Str() + "/journal", tree.Str(), {helper.Option()}));
    std::size_t starts = helper.Starts();
    EXPECT_GE(starts, 2u) << "a new helper after each fault";
    faults.ExpectLaterStart(RunHostWith(state.Str() + "/journal", tree.Str(), {helper.Option()}));
    EXPECT_EQ(helper.Starts(), starts);
}

// A file the system loader refuses in the helper (a dependency nobody finds)
// is refused in the host too, with the loader's words, without being mapped
// there, and is remembered: later starts do not probe it again.
TEST(ProbeHelper, LoaderRefusalIsRememberedUntilTheFileChanges) {
    zqtest::ScratchDir tree, state;
    CountedHelper helper(state);
    std::string refused = tree.AddFixture("needs_missing", "m.dll");
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    for (int start = 0; start < 2; ++start) {
        Host host = RunHostWith(state.Str() + "/journal", tree.Str(), {helper.Option()});
        EXPECT_TRUE(host.Finished()) << host.output;
        EXPECT_TRUE(host.Says(Loaded(alpha))) << host.output;
        EXPECT_TRUE(host.Says("[2] Could not open plugin <" + refused + ">.")) << host.output;
        EXPECT_FALSE(host.Says("quarantined " + refused)) << host.output;
    }
    EXPECT_EQ(helper.Starts(), 1u) << "not probed again";
    zqtest::WriteFile(refused, zqtest::ReadFile(zqtest::FixturePath("beta")));  // changed: a plugin of its own now
    Host changed = RunHostWith(state.Str() + "/journal", tree.Str(), {helper.Option()});
    EXPECT_EQ(helper.Starts(), 2u) << "probed again once changed\n" << changed.output;
}

// A program that is no helper of this protocol is not used: each start says
// so once, naming it and why, quarantines nothing, and maps no new file
// (the probe fails closed); a known plugin still loads. The real helper
// afterwards finds every fault as if nothing had happened.
TEST(ProbeHelper, OneThatDoesNotGreetIsNotUsedAndBlamesNoPlugin) {
    struct Case {
        const char *name;
        std::string script;  // empty: /bin/true itself
        const char *why;
    };
    const Case cases[] = {
        {"true", "", "it ended with exit status 0 before it greeted"},
        {"old", "#!/bin/sh\nprintf 'zqprobe protocol 1\\n' >&3\nsleep 5\n",
         "its greeting is not the one of protocol 3 (another version?)"},
        {"crashing", "#!/bin/sh\necho 'cannot start: \\033[31mlibrary missing' >&2\nkill -SEGV $$\n",
         "it ended by signal 11 before it greeted; it said: cannot start: \\x1B[31mlibrary missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::ScratchDir tree, state;
        std::string journal = state.Str() + "/journal";
        std::string known = tree.AddFixture("gamma", "known/g.dll");
        RunHostWith(journal, tree.Str() + "/known", {});  // gamma becomes known without a probe
        PosixFaults faults(tree);
        std::string program = "/bin/true";
        if (!c.script.empty()) {
            program = state.Str() + "/helper";
            zqtest::WriteFile(program, c.script);
            chmod(program.c_str(), 0755);
        }
        Host host = RunHostWith(journal, tree.Str(), {"probe=" + program, "list"});
        EXPECT_TRUE(host.Finished()) << host.output;
        std::string said = "[2] Probe helper <" + program + "> cannot be used: " + c.why + ".\n";
        std::size_t at = host.output.find(said);
        EXPECT_NE(at, std::string::npos) << host.output;
        EXPECT_EQ(host.output.find(said, at + 1), std::string::npos) << "said once per scan";
        EXPECT_TRUE(host.Says(Loaded(known))) << host.output;
        for (const std::string &path : {faults.alpha, faults.beta, faults.paths[0]})
            EXPECT_TRUE(host.Says("[2] Plugin <" + path + "> not loaded: it could not be probed.")) << host.output;
        EXPECT_EQ(host.output.find("quarantined"), std::string::npos) << host.output;
        EXPECT_EQ(host.output.find("entry "), std::string::npos) << host.output;

        CountedHelper real(state);
        faults.ExpectFirstStart(RunHostWith(journal, tree.Str(), {real.Option()}));
    }
}

// Without the probe, a plugin that can never be unloaded and crashes only at
// the process's exit, after PIMGR_Exit returned, takes the first start down
// and is quarantined by the second; one that does not crash there is left
// alone, and a host that exits normally leaves no step in the journal.
TEST(JournalSlot, CrashAtExitIsQuarantinedByTheNextStart) {
    zqtest::ScratchDir tree, state;
    std::string journal = state.Str() + "/journal";
    std::string crashing = tree.AddFixture("exit_fault", "x.dll");
    std::string quiet = tree.AddFixture("exit_quiet", "q.dll");
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    Host first = RunHostWith(journal, tree.Str(), {});
    EXPECT_TRUE(first.Says(Loaded(crashing))) << first.output;
    EXPECT_NE(first.status, 0) << "the exit crashed: " << first.output;
    Host second = RunHostWith(journal, tree.Str(), {});
    EXPECT_TRUE(second.Finished()) << second.output;
    EXPECT_TRUE(second.Says(StoppedTheHost(crashing))) << second.output;
    EXPECT_TRUE(second.Says(Loaded(quiet))) << second.output;
    EXPECT_TRUE(second.Says(Loaded(alpha))) << second.output;
    std::string text = zqtest::ReadFile(journal);
    zqplatform::JournalRecord running{};
    EXPECT_FALSE(zqplatform::ReadUnfinishedStep(text.data(), &running)) << "an exit that ended normally";
    Host third = RunHostWith(journal, tree.Str(), {});
    EXPECT_TRUE(third.Finished()) << third.output;
    EXPECT_TRUE(third.Says(Loaded(quiet))) << third.output;
}

// Whether the process is gone, or only waits to be reaped by whoever
// adopted it (then it runs no more).
bool Ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = zqtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A host ended from outside while a plugin's constructor holds the helper
// leaves no helper behind, whatever ended it.
TEST(ProbeHelper, EndsWithAHostKilledWhileItHangs) {
    for (int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        zqtest::ScratchDir tree, state;
        CountedHelper helper(state);
        tree.AddFixture("fault_hang", "hang.dll");
        std::string journal = state.Str() + "/journal", root = tree.Str(), option = helper.Option();
        pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(ZQ_JOURNAL_HOST, ZQ_JOURNAL_HOST, journal.c_str(), root.c_str(), option.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        pid_t probe = 0;
        for (int wait = 0; wait < 200 && probe == 0; ++wait) {
            std::string log = zqtest::ReadFile(state.Str() + "/starts");
            if (log.find('\n') != std::string::npos) probe = std::stoi(log.substr(log.find(' ') + 1));
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_GT(probe, 0) << "the helper started";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the constructor
        ASSERT_FALSE(Ended(probe));
        kill(host, signal);
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        EXPECT_TRUE(WIFSIGNALED(status));
        bool ended = false;
        for (int wait = 0; wait < 100 && !ended; ++wait) {
            ended = Ended(probe);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(ended) << "helper " << probe << " outlived its host";
        if (!ended) kill(probe, SIGKILL);
    }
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
