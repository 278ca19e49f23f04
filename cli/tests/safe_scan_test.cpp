// pimgr on top of safe loading: verdicts from the load outcomes, the system's
// reason for a file it could not open, output that survives a crash, the
// crash journal and pimgr quarantine, --verbose, and scan --isolated going on
// past plugins that crash or hang. The real binary, each test with a state
// directory (and so a crash journal) of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "run_pimgr.h"

namespace {

using namespace clitest;
using nlohmann::json;

// A file named like a plugin that the system loader cannot open.
std::string TextFile(const fs::path &to) {
    // An output stream does not make missing folders, and some callers pass a path in a
    // subdirectory that does not exist yet.
    fs::create_directories(to.parent_path());
    // The length matters: glibc calls a file shorter than an ELF header "file too short", and the
    // tests look for the message that mentions ELF. These 77 bytes exceed the 64 of a 64-bit
    // header. The stream is a temporary, so the text is written out and closed at the end of the
    // statement, before pimgr runs.
    std::ofstream(to) << "This text is named like a plugin and is longer than any ELF header could be.\n";
    return to.string();
}

// Compares whole lines, so a longer line that contains the text does not count. A result of 1
// shows both that a line was printed and that it was not repeated, which HasLine cannot tell.
std::size_t Count(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = Lines(text);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The line right after the first one equal to line; empty when none.
std::string LineAfter(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = Lines(text);
    auto at = std::find(lines.begin(), lines.end(), line);
    // The first test must come first, since at + 1 is not allowed on end(). A match on the last
    // line gives an empty string too, so a caller's comparison fails instead of reading past the
    // lines.
    return at == lines.end() || at + 1 == lines.end() ? std::string() : *(at + 1);
}

// --- Verdicts from outcomes, and the system's reason ----------------------------

// The forger reports an error that reads like the manager's rejection of
// another file: only the outcomes count.
TEST(Outcomes, AMessageThatReadsLikeARejectionRejectsNothing) {
    fs::path dir = WorkDir();
    std::string forger = CopyFixture("forger", dir / "forger.dll");
    Outcome check = RunPimgr({"check", forger});
    EXPECT_EQ(check.status, 0) << check.out;
    // After the line of what the file says of itself, the verdict.
    ASSERT_GE(Lines(check.out).size(), 2u) << check.out;
    // The 8 is the length of ": loaded", so whatever follows that word in the verdict is left
    // open. Index 1 relies on the size check above.
    EXPECT_EQ(Lines(check.out)[1].substr(0, forger.size() + 8), forger + ": loaded") << check.out;
    Outcome scan = RunPimgr({"scan", "--json", dir.string()});
    EXPECT_EQ(scan.status, 0) << scan.out;
    json document = json::parse(scan.out);
    // The counts are compared as one object, so a missing or additional key fails as well as a
    // wrong number.
    EXPECT_EQ(document["counts"], (json{{"registered", 1}, {"rejected", 0}, {"passed_over", 0}}));
}

TEST(Outcomes, CheckAndScanGiveTheSystemsReasonAFileCouldNotBeOpened) {
    fs::path dir = WorkDir();
    std::string text = TextFile(dir / "text.dll");
    Outcome check = RunPimgr({"check", text});
    EXPECT_EQ(check.status, 1);
    std::string verdict = Lines(check.out).front();
    // rfind with position 0 can match at the start and nowhere else: 0 means that the verdict
    // begins with these words, npos that it does not.
    EXPECT_EQ(verdict.rfind(text + ": rejected (could not open: ", 0), 0u) << check.out;
    EXPECT_NE(verdict.find("ELF"), std::string::npos) << "the loader's own words: " << verdict;
    EXPECT_TRUE(HasLine(check.out, "    [error] Could not open plugin <" + text + ">.")) << check.out;

    json checked = json::parse(RunPimgr({"check", "--json", text}).out);
    EXPECT_EQ(checked["files"][0]["outcome"], "open_failed");
    // The reason that check gives becomes the yardstick for scan: its text line and its JSON
    // detail must both repeat it word for word, so the loader's message need not be spelt out
    // here.
    std::string reason = checked["files"][0]["detail"];
    EXPECT_NE(reason.find("ELF"), std::string::npos) << reason;
    EXPECT_EQ(checked["files"][0]["note"], "") << "the reason is the manager's, under detail";

    Outcome scan = RunPimgr({"scan", dir.string()});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(LineAfter(scan.out, "[error] Plugin <" + text + "> not loaded."), "  reason: " + reason) << scan.out;
    json scanned = json::parse(RunPimgr({"scan", "--json", dir.string()}).out);
    EXPECT_EQ(scanned["rejected"][0]["detail"], reason);
}

// The reason comes from the system and may hold anything: text output escapes it.
TEST(Outcomes, TheReasonIsEscapedInText) {
    fs::path dir = WorkDir();
    // The file name holds a real escape byte, followed by the rest of the terminal sequence that
    // clears the screen. The loader's message starts with the path, so the byte comes back to
    // pimgr inside the reason.
    std::string text = TextFile(dir / "esc\x1b[2J.dll");
    Outcome scan = RunPimgr({"scan", dir.string()});
    EXPECT_EQ(scan.out.find('\x1b'), std::string::npos) << scan.out;
    // The absence of the raw byte would also hold if pimgr dropped it or printed no reason at all;
    // this asks for the visible spelling, a backslash and x1b, in its place.
    EXPECT_NE(scan.out.find("  reason: " + dir.string() + "/esc\\x1b[2J.dll"), std::string::npos) << scan.out;
}

// --- Exit status: scan as check -----------------------------------------------------

TEST(ExitStatus, OneWhenAnythingWasRejectedOrCrashedZeroWhenAllLoaded) {
    fs::path dir = WorkDir();
    struct {
        const char *why;
        std::vector<std::string> fixtures;
        std::vector<std::string> options;
        int status;
    } const cases[] = {
        {"all loaded", {"good", "other"}, {}, 0},
        {"a library that is no plugin beside", {"good", "plain"}, {}, 0},
        {"a rejection", {"good", "no_exit"}, {}, 1},
        {"a rejection, --strict", {"good", "no_exit"}, {"--strict"}, 1},
        {"a rejection, --json", {"good", "bad_uuid"}, {"--json"}, 1},
        {"a rejection, --names", {"good", "init_fails"}, {"--names"}, 1},
        {"a crash, isolated", {"good", "crash"}, {"--isolated"}, 1},
        {"all loaded, isolated", {"good", "other"}, {"--isolated"}, 0},
        {"empty", {}, {}, 0},
    };
    int index = 0;
    for (const auto &c : cases) {
        // Each case gets a numbered tree of its own, 0 for the first, so that it scans its own
        // fixtures and none of an earlier case. The state directory is shared by all the cases of
        // the test.
        fs::path tree = dir / std::to_string(index++);
        // CopyFixture makes the folders it needs, but the "empty" case copies nothing, and its
        // directory must still exist to be scanned.
        fs::create_directories(tree);
        for (const auto &fixture : c.fixtures) CopyFixture(fixture, tree / (fixture + ".dll"));
        std::vector<std::string> arguments{"scan", tree.string()};
        // The options go after the directory here, while other tests put them before it; pimgr has
        // to take both orders.
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Outcome run = RunPimgr(arguments);
        EXPECT_EQ(run.status, c.status) << c.why << "\n" << run.out << run.err;
    }
}

TEST(ExitStatus, AnEmptyDirectoryArgumentIsNamedAsSuch) {
    Outcome run = RunPimgr({"scan", ""});
    // Status 2 keeps a command line that cannot be carried out apart from the 1 that a rejected
    // file gives.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(Lines(run.err).front(), "pimgr scan: the directory given is an empty string; name a directory");
    EXPECT_EQ(run.err.find("example"), std::string::npos) << run.err;
}

// --- Output that survives a crash ------------------------------------------------

// A file or a pipe would otherwise hold pimgr's lines in a buffer that the
// crash throws away.
TEST(CrashOutput, EveryLineBeforeACrashReachesAFileOrAPipe) {
    fs::path dir = WorkDir();
    std::string good = CopyFixture("good", dir / "good.dll");
    CopyFixture("crash", dir / "sub" / "crash.dll");
    for (const char *through : {"", "| cat"}) {
        // Without a journal there is neither a probe nor a quarantine, so crash.dll is loaded in
        // pimgr itself on both passes. With one, the second pass would keep the file out and
        // nothing would crash. The status is not looked at, because in a pipeline the shell
        // reports that of cat.
        Outcome run = RunPimgrThroughShell({"scan", "--no-journal", dir.string()}, "", through);
        std::vector<std::string> lines = Lines(run.out);
        // The whole output is compared, so the notice crash.dll gives just before it dies must be
        // the last line, and no line before it may be lost.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Scanning " + dir.string(), "Probe: off (--no-journal: the probe needs a crash journal)",
                             "[notice] good: init", "[notice] Plugin <" + good + "> loaded.", "[notice] crash: init"}))
            << "through '" << through << "'\n"
            << run.out << run.err;
    }
}

// --- The crash journal and pimgr quarantine ---------------------------------------

TEST(Journal, ACrashedFileIsKeptOutUntilClearedAndThenTriedAgain) {
    fs::path dir = WorkDir();
    std::string good = CopyFixture("good", dir / "good.dll");
    std::string crash = CopyFixture("crash", dir / "sub" / "crash.dll");
    // The journal is on here, and still this file kills pimgr: it crashes in its init, after
    // mapping has worked, unlike a file that crashes as soon as it is mapped.
    Outcome first = RunPimgr({"scan", dir.string()});
    // Neither 0 nor 1 may come back, as those are the statuses of a scan that reached its end. A
    // death by signal 11 shows as 128 + 11 = 139.
    EXPECT_NE(first.status, 0);
    EXPECT_NE(first.status, 1) << "the first scan crashes: " << first.out;
    ASSERT_TRUE(fs::exists(JournalFile()));

    // The first run died before it could report anything. The second finds the unfinished load in
    // the journal, keeps the file out and gets to the end, hence the ordinary status 1 for a
    // rejection.
    Outcome second = RunPimgr({"scan", dir.string()});
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_TRUE(HasLine(second.out, "[error] Plugin <" + crash + "> stopped the host during its last load."))
        << second.out;
    EXPECT_TRUE(HasLine(second.out, "1 plugin registered, 1 rejected.")) << second.out;
    EXPECT_TRUE(HasLine(second.out, "  " + crash + ": quarantined: stopped the host during its last load"))
        << second.out;

    Outcome listed = RunPimgr({"quarantine"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(Lines(listed.out),
              (std::vector<std::string>{"1 file quarantined (crash journal " + JournalFile().string() + "):",
                                        "  " + crash + ": stopped the host during its last load"}));
    // Named another way, it is still the file the journal holds.
    std::string spelt = dir.string() + "/sub/../sub/crash.dll";
    // The path has to be resolved before it is looked up, and the answer names the file as the
    // journal holds it, not as it was typed.
    Outcome cleared = RunPimgr({"quarantine", "--clear", spelt});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(Lines(cleared.out), std::vector<std::string>{"Cleared " + crash});
    EXPECT_TRUE(HasLine(RunPimgr({"quarantine"}).out,
                        "No file is quarantined (crash journal " + JournalFile().string() + ")."));
    // Clearing a file that is no longer listed is an error with status 1, and this message repeats
    // the spelling the user typed.
    Outcome again = RunPimgr({"quarantine", "--clear", spelt});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(Lines(again.err).front(), "pimgr quarantine: " + spelt + " is not quarantined");

    Outcome third = RunPimgr({"scan", dir.string()});
    // The notice comes from the plugin's own init, so it proves that the file was loaded again.
    // The status is not checked, since this scan crashes like the first.
    EXPECT_TRUE(HasLine(third.out, "[notice] crash: init")) << "tried again: " << third.out;
}

TEST(Journal, ClearWithoutAFileLetsEveryFileIn) {
    fs::path dir = WorkDir();
    std::string crash = CopyFixture("crash", dir / "a" / "crash.dll");
    std::string second = CopyFixture("crash", dir / "b" / "crash.dll");
    // A scan ends at its first crash, so it takes two runs, each on a subtree of its own, to have
    // two files crash.
    RunPimgr({"scan", (dir / "a").string()});
    RunPimgr({"scan", (dir / "b").string()});
    RunPimgr({"scan", dir.string()});  // adopts the second crash
    Outcome listed = RunPimgr({"quarantine"});
    // Three lines are the heading and one line for each of the two files.
    EXPECT_EQ(Lines(listed.out).size(), 3u) << listed.out;
    Outcome cleared = RunPimgr({"quarantine", "--clear"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_TRUE(HasLine(cleared.out, "Cleared " + crash)) << cleared.out;
    EXPECT_TRUE(HasLine(cleared.out, "Cleared " + second)) << cleared.out;
    EXPECT_EQ(Lines(RunPimgr({"quarantine"}).out).front(),
              "No file is quarantined (crash journal " + JournalFile().string() + ").");
}

// --no-journal and --read-only keep none, and check never does (it writes
// nothing, and it is how a quarantined file is looked at again).
TEST(Journal, NoJournalReadOnlyAndCheckKeepNone) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    std::string crash = CopyFixture("crash", dir / "sub" / "crash.dll");
    for (const char *option : {"--no-journal", "--read-only"}) {
        RunPimgr({"scan", option, dir.string()});
        // The option is run twice because a quarantine shows on the start after the crash: a
        // single run would print the same notice even if it had kept a journal.
        Outcome again = RunPimgr({"scan", option, dir.string()});
        EXPECT_TRUE(HasLine(again.out, "[notice] crash: init")) << option << ": not kept out\n" << again.out;
        // StateDir empties the directory on its first call in a test, which the runs above have
        // already made. This call deletes nothing, so a directory found here would be pimgr's
        // doing.
        EXPECT_FALSE(fs::exists(StateDir())) << option;
    }
    EXPECT_EQ(RunPimgr({"check", Fixture("good")}).status, 0);
    // The crash happens in a child, so pimgr itself lives on to give status 1.
    EXPECT_EQ(RunPimgr({"check", "--isolated", crash}).status, 1);
    EXPECT_FALSE(fs::exists(StateDir())) << "check wrote state";

    RunPimgr({"scan", dir.string()});  // crashes: now it is quarantined
    Outcome check = RunPimgr({"check", "--isolated", crash});
    // The file is in the journal by now, and an isolated check must still load it and report the
    // crash itself rather than the quarantine.
    EXPECT_TRUE(HasLine(check.out, crash + ": crashed while loading: signal 11")) << check.out;
}

// XDG_STATE_HOME when it is an absolute path, else ~/.local/state; each
// directory made is its user's alone.
TEST(Journal, LivesInTheStateDirectoryMadePrivate) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "tree" / "good.dll");
    struct {
        const char *why;
        std::string environment;
        fs::path journal;
        std::vector<fs::path> made;
    } const cases[] = {
        {"XDG_STATE_HOME",
         "HOME=" + Quote((dir / "home1").string()) + " XDG_STATE_HOME=" + Quote((dir / "xdg" / "state").string()),
         dir / "xdg" / "state" / "pimgr" / "journal",
         {dir / "xdg", dir / "xdg" / "state", dir / "xdg" / "state" / "pimgr"}},
        {"HOME",
         "HOME=" + Quote((dir / "home2").string()) + " XDG_STATE_HOME=",
         dir / "home2" / ".local" / "state" / "pimgr" / "journal",
         {dir / "home2" / ".local", dir / "home2" / ".local" / "state", dir / "home2" / ".local" / "state" / "pimgr"}},
        {"a relative XDG_STATE_HOME",
         "HOME=" + Quote((dir / "home3").string()) + " XDG_STATE_HOME=relative",
         dir / "home3" / ".local" / "state" / "pimgr" / "journal",
         {dir / "home3" / ".local"}},
    };
    for (const auto &c : cases) {
        // The command is put together by hand because RunPimgr sets XDG_STATE_HOME itself, and
        // these cases are about what pimgr makes of that variable and HOME. The cd gives a
        // relative value a known place to land, dir / "relative", where the end of the test looks
        // for it.
        std::string command = "cd " + Quote(dir.string()) + " && env " + c.environment + " " +
                              PimgrCommand({"scan", (dir / "tree").string()}) + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << c.why;
        EXPECT_TRUE(fs::is_regular_file(c.journal)) << c.why;
        for (const auto &made : c.made) {
            struct stat status {};
            // An assertion, since the mode read on the next line means nothing when stat fails.
            ASSERT_EQ(stat(made.c_str(), &status), 0) << c.why << ": " << made;
            // The mask removes the file type bits from st_mode and leaves the permissions, which
            // must be exactly read, write and search for the owner.
            EXPECT_EQ(status.st_mode & 0777, 0700u) << c.why << ": " << made;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "relative")) << "a relative XDG_STATE_HOME is ignored";
}

// --- --verbose ---------------------------------------------------------------

TEST(Verbose, NamesEveryFileTriedAndWhatBecameOfIt) {
    fs::path dir = WorkDir();
    std::string good = CopyFixture("good", dir / "good.dll");
    std::string plain = CopyFixture("plain", dir / "sub" / "plain.dll");
    std::string no_exit = CopyFixture("no_exit", dir / "sub" / "deeper" / "no_exit.dll");
    Outcome quiet = RunPimgr({"scan", dir.string()});
    // Without --verbose, a library that is no plugin is passed over without a word; this is the
    // contrast to the run below.
    EXPECT_EQ(quiet.out.find("plain.dll"), std::string::npos) << quiet.out;

    // With the probe turned off, the second line is a fixed text instead of one that names the
    // helper of the build.
    Outcome run = RunPimgr({"scan", "--verbose", "--no-probe", dir.string()});
    std::vector<std::string> lines = Lines(run.out);
    // The first 13 lines run up to the empty line after the last file; what follows is not
    // compared. The minimum keeps the copy within the output when it is shorter, so that the
    // comparison fails with a message instead of reading past the end. The order expected shows
    // that a directory's own files are tried before its subdirectories: sub/plain.dll comes before
    // sub/deeper/no_exit.dll.
    std::vector<std::string> head(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 13));
    EXPECT_EQ(head, (std::vector<std::string>{
                        "Scanning " + dir.string(),
                        "Probe: off (turned off with --no-probe)",
                        "Loading " + good,
                        "[notice] good: init",
                        "[notice] Plugin <" + good + "> loaded.",
                        "  -> loaded",
                        "Loading " + plain,
                        "  -> not a plugin: it exports none of the six plugin symbols",
                        "Loading " + no_exit,
                        "[error] Missing function <zqpExit> in plugin <" + no_exit + ">.",
                        "[error] Plugin <" + no_exit + "> not loaded.",
                        "  -> incomplete: missing or invalid zqpExit",
                        "",
                    }))
        << run.out;
    // With --names the names alone stay on standard output.
    Outcome names = RunPimgr({"scan", "--verbose", "--names", dir.string()});
    // The exact comparison shows that the verbose lines went elsewhere; the next one finds them on
    // standard error.
    EXPECT_EQ(names.out, "good\n");
    EXPECT_TRUE(HasLine(names.err, "Loading " + plain)) << names.err;
}

// --- scan --isolated ---------------------------------------------------------------

// root/good.dll; a crash and a hang, each before a good plugin of its own subtree.
fs::path BadTree(const fs::path &root) {
    // The good plugins other and wide lie one level below the bad files because a scan tries a
    // directory's own files before its subdirectories. Each can be reached only after the crash or
    // the hang beside it, so finding it registered proves that the scan went on.
    CopyFixture("good", root / "good.dll");
    CopyFixture("crash", root / "a" / "crash.dll");
    CopyFixture("other", root / "a" / "more" / "other.dll");
    CopyFixture("hang", root / "h" / "hang.dll");
    CopyFixture("wide", root / "h" / "more" / "wide.dll");
    return root;
}

TEST(ScanIsolated, GoesOnPastACrashAndAHangAndReportsEveryGoodPlugin) {
    fs::path root = BadTree(WorkDir() / "tree");
    std::string r = root.string();
    // The hang uses up the whole limit, so this run lasts at least 2 s.
    Outcome run = RunPimgr({"scan", "--isolated", "--timeout", "2", r});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    for (const char *plugin : {"good.dll", "a/more/other.dll", "h/more/wide.dll"}) {
        // Exactly one: a process that takes over after a crash or a hang must not report again
        // what an earlier one loaded.
        EXPECT_EQ(Count(run.out, "[notice] Plugin <" + r + "/" + plugin + "> loaded."), 1u) << plugin << run.out;
    }
    EXPECT_EQ(Count(run.out, "[notice] crash: init"), 1u) << "nothing is shown twice: " << run.out;
    EXPECT_TRUE(
        HasLine(run.out, r + "/a/crash.dll: crashed while loading: signal 11 (the scan goes on in a new process)"))
        << run.out;
    EXPECT_TRUE(
        HasLine(run.out, r + "/h/hang.dll: did not finish loading within 2 s (the scan goes on in a new process)"))
        << run.out;
    EXPECT_TRUE(HasLine(run.out, "3 plugins registered, 2 rejected.")) << run.out;
    // A result of 0 means that the next line starts with a notice, whichever plugin gives it. If
    // the heading is missing or last, LineAfter gives an empty string and find returns npos.
    EXPECT_EQ(LineAfter(run.out, "Shutting down.").find("[notice] "), 0u) << run.out;
    EXPECT_TRUE(HasLine(run.out, "  " + r + "/a/crash.dll: crashed while loading: signal 11")) << run.out;
    EXPECT_TRUE(HasLine(run.out, "  " + r + "/h/hang.dll: did not finish loading within 2 s")) << run.out;
    EXPECT_EQ(run.out.find("stopped the host"), std::string::npos) << "the next child's quarantine is not news";

    // The crash and the hang are in the journal, for the scans that follow.
    Outcome listed = RunPimgr({"quarantine"});
    // Both entries read the same, although the scan told a crash from a hang: the journal's words
    // say just that the load stopped the host.
    EXPECT_TRUE(HasLine(listed.out, "  " + r + "/a/crash.dll: stopped the host during its last load")) << listed.out;
    EXPECT_TRUE(HasLine(listed.out, "  " + r + "/h/hang.dll: stopped the host during its last load")) << listed.out;
}

// A plugin whose zqpInit keeps loading other files is one step: the files it
// loads do not start the time limit afresh. (timeout ends a scan that never
// would end.)
TEST(ScanIsolated, FilesAPluginLoadsDoNotStartTheTimeLimitAfresh) {
    fs::path dir = WorkDir();
    struct {
        const char *why;
        std::vector<std::string> options;
    } const cases[] = {
        {"text", {}},
        {"json", {"--json"}},
        {"no journal", {"--no-journal", "--read-only"}},
    };
    int index = 0;
    for (const auto &c : cases) {
        fs::path tree = dir / std::to_string(index++);
        std::string looping = CopyFixture("loads_forever", tree / "loads_forever.dll");
        std::vector<std::string> arguments{"scan", "--isolated", "--timeout", "1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // The directory goes last, after the options of the case.
        arguments.push_back(tree.string());
        auto started = std::chrono::steady_clock::now();
        // The env is needed because RunPimgrThroughShell puts variable assignments right after the
        // prefix, and timeout would take the first of them for the program to run.
        Outcome run = RunPimgrThroughShell(arguments, "timeout 12 env");
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.status, 1) << c.why << "\n" << run.out << run.err;
        // The bound of 10 s lies between the limit of 1 s and the 12 s after which timeout steps
        // in. If it did step in, the status would be 124 and the check above would fail too.
        EXPECT_LT(took, std::chrono::seconds(10)) << c.why;
        EXPECT_NE(run.out.find(looping), std::string::npos) << c.why << "\n" << run.out;
        // A search within the whole output rather than for a line, since the same words must be
        // found in plain text and inside a JSON string.
        EXPECT_NE(run.out.find("did not finish loading within 1 s"), std::string::npos) << c.why << "\n" << run.out;
    }
}

// Without a journal of the user's, the children keep a temporary one.
TEST(ScanIsolated, JsonWithoutAJournalHasEveryPluginAndEachFileOnce) {
    fs::path root = BadTree(WorkDir() / "tree");
    std::string r = root.string();
    for (const char *option : {"--no-journal", "--read-only"}) {
        Outcome run = RunPimgr({"scan", "--isolated", "--json", "--timeout", "1", option, r});
        EXPECT_EQ(run.status, 1) << option;
        // The last argument turns exceptions off: broken output gives a discarded value, and the
        // assertion below can then show what pimgr printed instead of the test ending in a parse
        // error.
        json document = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << run.out << run.err;
        EXPECT_EQ(document["isolated"], true);
        EXPECT_TRUE(document["journal"].is_null());
        EXPECT_EQ(document["counts"], (json{{"registered", 3}, {"rejected", 2}, {"passed_over", 0}})) << option;
        std::vector<std::string> rejected;
        for (const auto &candidate : document["rejected"]) {
            // Path, outcome and note are joined into one string for each file, so a single
            // comparison covers all three and also shows a file listed twice.
            rejected.push_back(candidate["path"].get<std::string>() + " " + candidate["outcome"].get<std::string>() +
                               " " + candidate["note"].get<std::string>());
        }
        // Sorted so that the order in which the files were rejected does not matter.
        std::sort(rejected.begin(), rejected.end());
        EXPECT_EQ(rejected, (std::vector<std::string>{r + "/a/crash.dll crashed crashed while loading: signal 11",
                                                      r + "/h/hang.dll timed_out did not finish loading within 1 s"}));
        std::size_t loaded_messages = 0;
        for (const auto &message : document["messages"]) {
            std::string text = message["text"];
            // The comparison adds 1 for a message that reports a load and 0 for any other. The
            // total must be 3, one each for good, other and wide; a message repeated by a later
            // child would raise it.
            loaded_messages += text.find("> loaded.") != std::string::npos;
        }
        EXPECT_EQ(loaded_messages, 3u) << document["messages"].dump(1);
        EXPECT_FALSE(fs::exists(StateDir())) << option << " keeps no journal of the user's";
    }
}

TEST(ScanIsolated, ACrashWhileShuttingDownIsReported) {
    fs::path dir = WorkDir();
    std::string culprit = CopyFixture("crash_exit", dir / "crash_exit.dll");
    CopyFixture("good", dir / "sub" / "good.dll");
    // Both files load without trouble; crash_exit.dll crashes when the plugins are shut down,
    // after the scan has found them all.
    Outcome run = RunPimgr({"scan", "--isolated", dir.string()});
    EXPECT_EQ(run.status, 1);
    // The culprit is counted twice, as one of the 2 registered and as the 1 failed, because its
    // loading did succeed. This must be the last line, so pimgr gets to its summary in spite of
    // the crash.
    EXPECT_EQ(Lines(run.out).back(), "2 plugins registered, 0 rejected, 1 failed.") << run.out;
    EXPECT_TRUE(HasLine(run.out, "[notice] crash_exit: exit")) << run.out;
    EXPECT_TRUE(HasLine(run.out, "  " + culprit + ": crashed while shutting down: signal 11")) << run.out;
}

// Without a crash, the scan prints exactly what a scan in pimgr's own process
// does, names that are not UTF-8 included (they cross from the child as hex).
TEST(ScanIsolated, PrintsWhatAScanInProcessPrints) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    // The byte 9b cannot stand alone in UTF-8, and 1b is the escape character, so this name tests
    // both the way from the child and the escaping in text.
    CopyFixture("other", dir / "raw\x9b\x1b.dll");
    CopyFixture("no_exit", dir / "sub" / "no_exit.dll");
    TextFile(dir / "sub" / "text.dll");
    // Neither run keeps a journal, so the first leaves nothing behind that could change what the
    // second prints.
    Outcome here = RunPimgr({"scan", "--no-journal", dir.string()});
    Outcome isolated = RunPimgr({"scan", "--no-journal", "--isolated", dir.string()});
    // Apart from the line that says why the probe is off.
    std::vector<std::string> here_lines = Lines(here.out), isolated_lines = Lines(isolated.out);
    // The two assertions guard the use of index 1 and the two erasures below.
    ASSERT_GE(here_lines.size(), 2u);
    ASSERT_GE(isolated_lines.size(), 2u);
    EXPECT_EQ(isolated_lines[1], "Probe: off (--isolated: each file is loaded in a child process instead)");
    // The second line goes from both outputs, as each names its own reason: here it is
    // --no-journal, there --isolated.
    here_lines.erase(here_lines.begin() + 1);
    isolated_lines.erase(isolated_lines.begin() + 1);
    EXPECT_EQ(isolated_lines, here_lines);
    EXPECT_EQ(isolated.status, here.status);
}

// The processes whose parent this test process is, from /proc.
std::vector<pid_t> OwnChildren() {
    std::vector<pid_t> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that are not processes give an empty text here, in which no parenthesis
        // is found, and so they are passed over.
        std::string line = ReadAll(entry.path() / "stat");
        // The program's name stands in parentheses and may itself hold spaces or a closing one, so
        // the fields are counted from the last: in "42 (a) b) S 7" that leaves " S 7", the state S
        // and the parent 7.
        std::size_t close = line.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == getpid()) {
            // /proc/self describes this process, which is not its own parent, so that name does
            // not get as far as stol, which would throw on it.
            children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
    }
    return children;
}

// Killed while its child hangs in a plugin, pimgr takes the child along: the
// journal is free again at once, and the hang is in it.
TEST(ScanIsolated, TheChildEndsWithAnInterruptedPimgr) {
    // A child left behind by a pimgr that fails here comes to this process,
    // which ends it at the end rather than leave it hanging.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    fs::path dir = WorkDir();
    std::string hang = CopyFixture("hang", dir / "tree" / "hang.dll");
    std::string tree = (dir / "tree").string(), out = (dir / "out").string(), state = StateDir().string();
    // Forked by hand because RunPimgr returns when pimgr has ended, while this test must kill it
    // halfway.
    pid_t pimgr = fork();
    if (pimgr == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit keeps the forked copy from returning into the test and running the rest of it a
        // second time.
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || setenv("XDG_STATE_HOME", state.c_str(), 1) != 0) _exit(126);
        // The limit of 600 s is far above the 30 s and 10 s this test waits, so the hang cannot be
        // ended by the time limit instead of by pimgr's death.
        execl(PIMGR_PATH, PIMGR_PATH, "scan", "--isolated", "--timeout", "600", tree.c_str(), nullptr);
        _exit(127);
    }
    // Needed before the kill below: after a failed fork the value would be -1, and kill(-1,
    // SIGKILL) goes to every process this user may signal.
    ASSERT_GT(pimgr, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The notice shows that the child is inside the plugin's init. A pimgr killed earlier might
    // have no child yet, or nothing in the journal.
    while (!HasLine(ReadAll(out), "[notice] hang: init") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(HasLine(ReadAll(out), "[notice] hang: init")) << ReadAll(out);
    // SIGKILL cannot be caught, so pimgr gets no chance to stop the child itself or to tidy up the
    // journal.
    kill(pimgr, SIGKILL);
    // Collects pimgr, which would otherwise stay in /proc as an ended child of this process and be
    // counted by OwnChildren.
    waitpid(pimgr, nullptr, 0);
    Outcome cleared;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The child may need a moment to end after pimgr, and clearing fails while the journal is
    // held, so it is tried again every 50 ms for up to 10 s.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cleared = RunPimgr({"quarantine", "--clear"});
    } while (cleared.status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(cleared.status, 0) << "the journal is still held: " << cleared.err;
    // A clear that succeeds on an empty journal would not do: the file that was hanging must have
    // been recorded before pimgr was killed.
    EXPECT_EQ(Lines(cleared.out), std::vector<std::string>{"Cleared " + hang}) << cleared.out;
    // WNOHANG collects children that have ended and does not wait for one still running, which is
    // left for the loop below to find.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {  // the child, ended and handed to this process
    }
    for (pid_t left : OwnChildren()) {
        ADD_FAILURE() << "process " << left << " outlived pimgr";
        // A process that did outlive pimgr is reported first, then ended and collected, so that a
        // failure here leaves no hanging process to later tests.
        kill(left, SIGKILL);
        waitpid(left, nullptr, 0);
    }
}

}  // namespace
