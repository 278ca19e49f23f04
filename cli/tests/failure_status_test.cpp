// Failures that must never read as success: a plugin that ends pimgr's own
// process, output that could not be written, a crash journal that cannot be
// used. The real binary, each test with a state directory of its own.
#include <sys/wait.h>

#include "run_pimgr.h"

namespace {

using namespace clitest;

// --- A plugin that ends pimgr ----------------------------------------------------

// In pimgr's own process a plugin's exit would end pimgr with the plugin's
// status (0) and no verdict; pimgr says so and ends with 1.
TEST(PluginEndsPimgr, SaidOnStandardErrorWithStatusOne) {
    fs::path dir = WorkDir();
    struct {
        const char *fixture;
        std::vector<std::string> command;  // the file or directory goes last
        bool directory;
        const char *doing;
    } const cases[] = {
        {"exits", {"check", "--in-process"}, false, "loading"},
        {"exits", {"check", "--in-process", "--json"}, false, "loading"},
        {"quick_exits", {"check", "--in-process"}, false, "loading"},
        {"exits_in_exit", {"check", "--in-process"}, false, "shutting down"},
        {"exits", {"info", "--in-process"}, false, "loading"},
        {"exits", {"scan"}, true, "loading"},
        {"exits", {"scan", "--json"}, true, "loading"},
        {"exits", {"scan", "--names", "--no-journal"}, true, "loading"},
        {"exits_in_exit", {"scan"}, true, "shutting down"},
        {"exits_in_exit", {"scan", "--read-only"}, true, "shutting down"},
    };
    int index = 0;
    for (const auto &c : cases) {
        fs::path tree = dir / std::to_string(index++);
        std::string file = CopyFixture(c.fixture, tree / (std::string(c.fixture) + ".dll"));
        std::vector<std::string> arguments = c.command;
        arguments.push_back(c.directory ? tree.string() : file);
        Outcome run = RunPimgr(arguments);
        std::string said = "pimgr " + c.command.front() + ": a plugin ended pimgr while " + c.doing + " " + file +
                           " (it called exit or quick_exit)";
        std::string why = c.fixture + (" with " + PimgrCommand(arguments));
        EXPECT_EQ(run.status, 1) << why << "\n" << run.out << run.err;
        EXPECT_TRUE(HasLine(run.err, said)) << why << "\n" << run.err;
    }
}

// An isolated run already says how its child ended, as before.
TEST(PluginEndsPimgr, IsolatedReportsTheChildsExitAsBefore) {
    fs::path dir = WorkDir();
    std::string file = CopyFixture("exits", dir / "exits.dll");
    Outcome check = RunPimgr({"check", "--isolated", file});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(HasLine(check.out, file + ": ended while loading with exit status 0")) << check.out;
    EXPECT_EQ(check.err.find("a plugin ended pimgr"), std::string::npos) << check.err;
}

// --- Output that could not be written ------------------------------------------

// pimgr with its standard output on /dev/full, where every write fails.
Outcome RunIntoFullDisk(const std::vector<std::string> &arguments, const fs::path &err) {
    std::string command =
        StateEnvironment() + PimgrCommand(arguments) + " </dev/null >/dev/full 2>" + Quote(err.string());
    Outcome run;
    int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.err = ReadAll(err);
    return run;
}

TEST(OutputNotWritten, SaidOnStandardErrorWithStatusOne) {
    fs::path work = WorkDir(), dir = work / "tree";
    std::string good = CopyFixture("good", dir / "good.dll");
    struct {
        std::vector<std::string> arguments;
        int status;
    } const cases[] = {
        {{"scan", dir.string()}, 1},
        {{"scan", "--json", dir.string()}, 1},
        {{"scan", "--names", dir.string()}, 1},
        {{"check", good}, 1},
        {{"check", "--json", good}, 1},
        {{"info", good}, 1},
        {{"info", "--json", good}, 1},
        {{"new", "zz", (work / "new").string()}, 1},
        {{"quarantine"}, 1},
        {{"help"}, 1},
        {{"scan", "--help"}, 1},
        {{"--version"}, 1},
        {{"check", Fixture("no_exit")}, 1},  // rejected as well: still 1
    };
    for (const auto &c : cases) {
        Outcome run = RunIntoFullDisk(c.arguments, work / "err");
        EXPECT_EQ(run.status, c.status) << PimgrCommand(c.arguments) << "\n" << run.err;
        // The system's reason when the last write failed, else none.
        std::string said = "pimgr: could not write standard output";
        EXPECT_TRUE(HasLine(run.err, said) || HasLine(run.err, said + ": No space left on device"))
            << PimgrCommand(c.arguments) << "\n"
            << run.err;
    }
}

// --- A crash journal that cannot be used ---------------------------------------

// A file where the journal belongs that is no journal (or no file) is said to
// be so: never taken for a journal without quarantined files.
TEST(QuarantineJournal, NoJournalIsSaidSoWithStatusOne) {
    fs::path tree = WorkDir();
    ASSERT_EQ(RunPimgr({"scan", tree.string()}).status, 0);  // writes a journal
    std::string journal = ReadAll(JournalFile());
    ASSERT_GT(journal.size(), 8u);
    // The manager's own reason for refusing it.
    std::string no_journal = "pimgr quarantine: Crash journal <" + JournalFile().string() +
                             "> not used: it holds no journal. Nothing is known of quarantined files.";
    std::string no_file = "pimgr quarantine: Crash journal <" + JournalFile().string() +
                          "> not used: Is a directory. Nothing is known of quarantined files.";
    std::string none = "No file is quarantined (crash journal " + JournalFile().string() + ").";
    struct {
        const char *what;
        std::string contents;  // a directory when "/"
        std::vector<std::string> arguments;
        int status;
        std::string err, out;
    } const cases[] = {
        {"text", "garbage\n", {"quarantine"}, 1, no_journal, ""},
        {"text, --clear", "garbage\n", {"quarantine", "--clear"}, 1, no_journal, ""},
        {"text, --clear FILE", "garbage\n", {"quarantine", "--clear", "x.dll"}, 1, no_journal, ""},
        {"a journal cut short", journal.substr(0, 8), {"quarantine"}, 1, no_journal, ""},
        {"a directory", "/", {"quarantine"}, 1, no_file, ""},
        {"an empty file: a new journal", "", {"quarantine"}, 0, "", none},
        {"a journal", journal, {"quarantine"}, 0, "", none},
    };
    for (const auto &c : cases) {
        fs::remove_all(JournalFile());
        if (c.contents == "/") fs::create_directory(JournalFile());
        else std::ofstream(JournalFile(), std::ios::binary) << c.contents;
        Outcome run = RunPimgr(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ(Lines(run.err), c.err.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.err})
            << c.what;
        EXPECT_EQ(Lines(run.out), c.out.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.out})
            << c.what;
    }
}

}  // namespace
