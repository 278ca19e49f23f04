// pimgr as a user runs it: the real binary, its output and its exit status.
#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>

#include "run_pimgr.h"

namespace {

using namespace clitest;
using nlohmann::json;

// Runs the pimgr program and compares its standard output, standard error and exit status with
// fixed expectations, for check, scan and new as well as for usage errors, help and colour. A test
// builds an argument list, hands it to RunPimgr and examines the Outcome that comes back; tests
// that need a tree of files first copy fixtures into a directory from WorkDir. Larger sets of
// cases are tables, walked by a parameterised test or a loop. JSON output is parsed before its
// fields are compared, so layout and key order do not matter.
constexpr char kGoodUuid[] = "6f1c2a8e-4b7d-4e0a-9c35-2d8f1b6a7e90";

// The UUID texts of the fixtures the check cases load (cli/tests/CMakeLists.txt).
std::string UuidOf(const std::string &fixture) {
    // A name not listed here falls through to good's UUID. CheckVerdict has a case plain too, but
    // does not ask for its UUID, because no identity line is expected for it. The bad_uuid text is
    // malformed on purpose: the identity line is expected to repeat it as it stands.
    if (fixture == "no_exit") return "2c7a91e5-6d48-4f03-8b1e-5a9c0d37f642";
    if (fixture == "init_fails") return "9e4b1d73-2f65-4a8c-9d07-6c3e8a51b2f4";
    if (fixture == "bad_uuid") return "not-a-uuid";
    return kGoodUuid;
}

// The format the identity reader names for a fixture of this build (x86-64).
std::string OwnFormat() {
    // A PE file begins with the two bytes MZ, so the start of a built fixture tells which kind of
    // library this build makes. Anything else is taken for ELF, and the test needs no platform
    // conditional here.
    return ReadAll(Fixture("good")).compare(0, 2, "MZ") == 0 ? "PE32+ x86-64" : "ELF 64-bit x86-64";
}

// --- check: one verdict per file, in a child and in process -----------------

struct CheckCase {
    // Names the fixture file and is also the plugin name expected in the line read from the file,
    // so the two must agree.
    const char *fixture;
    // The exit status for this file alone: 0 if it loads, 1 if it is rejected or is no plugin.
    int status;
    std::string verdict;               // the text after "<file>: "
    std::vector<std::string> reasons;  // message lines, "<file>" standing for the path
};

std::string WithPath(std::string text, const std::string &path) {
    std::size_t at = text.find("<file>");
    if (at != std::string::npos) text.replace(at, 6, path);
    return text;
}

// The messages also pin how far loading gets. no_exit has no init notice, so the absent function
// must be noticed before the plugin's code is started; init_fails has its init notice but no exit
// notice; plain yields a verdict without messages, yet still status 1.
const CheckCase kCheckCases[] = {
    {"good",
     0,
     std::string("loaded (good 1.0.0, cli fixtures, ") + kGoodUuid + ")",
     {"[notice] good: init", "[notice] Plugin <<file>> loaded.", "[notice] good: exit"}},
    {"no_exit",
     1,
     "rejected",
     {"[error] Missing function <zqpExit> in plugin <<file>>.", "[error] Plugin <<file>> not loaded."}},
    {"init_fails",
     1,
     "rejected",
     {"[notice] init_fails: init", "[error] Plugin <<file>> initialization function failed.",
      "[error] Plugin <<file>> not loaded."}},
    {"bad_uuid", 1, "rejected", {"[error] Invalid UUID in plugin <<file>>.", "[error] Plugin <<file>> not loaded."}},
    {"plain", 1, "not a plugin (it exports none of the six plugin symbols)", {}},
};

// Where the file is loaded: by default (a child), --isolated, --in-process.
const char *const kCheckWays[] = {"", "--isolated", "--in-process"};

// Pairs a file with a way of loading it: 5 files by 3 ways give 15 tests. The expected output does
// not depend on the way, which is how the test shows that a child and an in-process load report
// alike.
class CheckVerdict : public ::testing::TestWithParam<std::tuple<CheckCase, const char *>> {};

// Builds the complete expected output as a list of lines, in order: the identity read from the
// file, the verdict, then the indented messages. Comparing whole lists makes an additional or
// reordered line fail as well.
TEST_P(CheckVerdict, PrintsTheVerdictAndEveryReason) {
    const auto &[expected, way] = GetParam();
    std::string file = Fixture(expected.fixture);
    std::vector<std::string> arguments{"check", file};
    // Puts the option between the command and the file, as in "check --isolated good.dll". The
    // empty way adds nothing, since an empty string passed on would count as an argument of its
    // own.
    if (way[0] != '\0') arguments.insert(arguments.begin() + 1, way);
    Outcome run = RunPimgr(arguments);
    std::vector<std::string> wanted{file + ": " + expected.verdict};
    // Before the verdict, what the file says of itself (a plugin file only).
    if (std::string(expected.fixture) != "plain")
        wanted.insert(wanted.begin(), file + ": read from the file: " + expected.fixture + " 1.0.0, cli fixtures, " +
                                          UuidOf(expected.fixture) + " (" + OwnFormat() + ")");
    // Messages stand under their verdict, indented by four spaces; other tests tell them from
    // verdict lines by that indent.
    for (const auto &reason : expected.reasons) wanted.push_back("    " + WithPath(reason, file));
    EXPECT_EQ(Lines(run.out), wanted) << run.err;
    EXPECT_EQ(run.status, expected.status);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckVerdict,
                         ::testing::Combine(::testing::ValuesIn(kCheckCases), ::testing::ValuesIn(kCheckWays)),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name. "--in-process" becomes "__in_process", and dropping one
                             // character gives "good_in_process"; the empty way gives
                             // "good_default".
                             std::string way = std::get<1>(info.param);
                             for (char &c : way) c = c == '-' ? '_' : c;
                             return std::string(std::get<0>(info.param).fixture) +
                                    (way.empty() ? "_default" : way.substr(1));
                         });

TEST(Check, JudgesEachFileOnItsOwnAndFailsWhenAnyIsRejected) {
    // The twin shares good's UUID: alone it is no duplicate.
    Outcome run = RunPimgr({"check", Fixture("good"), Fixture("twin"), Fixture("no_exit"), Fixture("other")});
    // One rejected file among four is enough for status 1, although the other three load.
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> verdicts;
    for (const auto &line : Lines(run.out)) {
        // Identity lines are not indented either, so they have to be recognised by their text to
        // be left out.
        bool read_from_file = line.find(": read from the file: ") != std::string::npos;
        // Cuts the bracketed identity off a verdict, so "good.dll: loaded (good 1.0.0, ...)"
        // leaves "good.dll: loaded". Where there is no " (", find returns npos and substr keeps
        // the whole line, as for "rejected".
        if (line.rfind("    ", 0) != 0 && !read_from_file) verdicts.push_back(line.substr(0, line.find(" (")));
    }
    // The verdicts come in the order of the arguments, and the remark about the shared UUID
    // follows after the last of them. It is a warning about a scan, so twin still counts as
    // loaded.
    EXPECT_EQ(verdicts, (std::vector<std::string>{Fixture("good") + ": loaded", Fixture("twin") + ": loaded",
                                                  Fixture("no_exit") + ": rejected", Fixture("other") + ": loaded",
                                                  Fixture("twin") + ": [warning] same UUID as " + Fixture("good") +
                                                      ": a scan that finds both loads only the first"}))
        << run.out;
}

TEST(Check, SucceedsWhenEveryFileLoads) {
    Outcome run = RunPimgr({"check", Fixture("good"), Fixture("other")});
    EXPECT_EQ(run.status, 0) << run.out;
}

TEST(CheckIsolated, ReportsACrashAndGoesOnWithTheNextFile) {
    // The crashing file goes first, so that good's verdict further down proves that the run went
    // on after the crash.
    Outcome run = RunPimgr({"check", "--isolated", Fixture("crash"), Fixture("good")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(HasLine(run.out, Fixture("crash") + ": crashed while loading: " + std::string(kInvalidWriteCrash)))
        << run.out << run.err;
    // What the plugin said before it crashed is kept.
    EXPECT_TRUE(HasLine(run.out, "    [notice] crash: init")) << run.out;
    EXPECT_TRUE(HasLine(run.out, Fixture("good") + ": loaded (good 1.0.0, cli fixtures, " + kGoodUuid + ")"))
        << run.out;
}

TEST(CheckIsolated, StopsAHangAtTheTimeLimit) {
    // One second keeps the test short; the plugin would otherwise hold it up for the whole default
    // limit.
    Outcome run = RunPimgr({"check", "--isolated", "--timeout", "1", Fixture("hang")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(HasLine(run.out, Fixture("hang") + ": did not finish loading within 1 s")) << run.out << run.err;
    // The init notice shows that the plugin's own code was reached, so the time ran out there and
    // not before the load.
    EXPECT_TRUE(HasLine(run.out, "    [notice] hang: init")) << run.out;
}

TEST(CheckIsolated, JsonSaysCrashedWithTheDetail) {
    Outcome run = RunPimgr({"check", "--isolated", "--json", Fixture("crash")});
    json document = json::parse(run.out);
    ASSERT_EQ(document["files"].size(), 1u);
    EXPECT_EQ(document["files"][0]["outcome"], "crashed");
    // The note has the same words as the text verdict. detail stays null for a crash, and with no
    // loaded plugin there is no identity to give.
    EXPECT_EQ(document["files"][0]["note"], "crashed while loading: " + std::string(kInvalidWriteCrash));
    EXPECT_TRUE(document["files"][0]["detail"].is_null());
    EXPECT_TRUE(document["files"][0]["plugin"].is_null());
    EXPECT_EQ(document["isolated"], true);
    EXPECT_EQ(run.status, 1);
}

TEST(CheckJson, HoldsVerdictsMessagesAndIdentity) {
    // Takes one file for each of the three counts: good is loaded, no_exit rejected, plain passed
    // over. The status is 1 all the same.
    Outcome run = RunPimgr({"check", "--json", Fixture("good"), Fixture("no_exit"), Fixture("plain")});
    EXPECT_EQ(run.status, 1);
    json document = json::parse(run.out);
    EXPECT_EQ(document["command"], "check");
    // A library that is no plugin is passed over, as a scan counts it.
    EXPECT_EQ(document["counts"], (json{{"files", 3}, {"loaded", 1}, {"rejected", 1}, {"passed_over", 1}}));
    EXPECT_FALSE(document.contains("loaded")) << "format 2 gives each count once";
    const json &files = document["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["path"], Fixture("good"));
    EXPECT_EQ(files[0]["outcome"], "loaded");
    // Compares the whole object, so a key added to or dropped from the plugin record fails here.
    EXPECT_EQ(files[0]["plugin"], (json{{"name", "good"},
                                        {"version", "1.0.0"},
                                        {"vendor", "cli fixtures"},
                                        {"uuid", kGoodUuid},
                                        {"path", Fixture("good")},
                                        {"directory", CLI_FIXTURES}}));
    EXPECT_EQ(files[1]["outcome"], "incomplete");
    // For an incomplete plugin, detail is the bare symbol name, which a script can use without
    // parsing the message.
    EXPECT_EQ(files[1]["detail"], "zqpExit");
    // In JSON the level is a field of its own, so the text comes without the "[error]" prefix of
    // the plain output.
    EXPECT_EQ(files[1]["messages"][0],
              (json{{"severity", 2},
                    {"level", "error"},
                    {"text", "Missing function <zqpExit> in plugin <" + Fixture("no_exit") + ">."}}));
    EXPECT_TRUE(files[1]["plugin"].is_null());
    EXPECT_EQ(files[2]["outcome"], "not_a_plugin");
    EXPECT_TRUE(files[2]["messages"].empty());
}

// A plugin that prints on standard output must not spoil the document.
TEST(CheckJson, StaysParseableWhenAPluginPrints) {
    // Goes through the default way of loading and --isolated, since the plugin's output has to be
    // kept out of the document in both.
    for (bool isolated : {false, true}) {
        std::vector<std::string> arguments{"check", "--json", Fixture("noisy")};
        if (isolated) arguments.push_back("--isolated");
        Outcome run = RunPimgr(arguments);
        // With exceptions turned off, parse returns a discarded value for bad input, so the
        // assertion below can show the spoiled output instead of ending in an exception.
        json document = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << run.out;
        EXPECT_EQ(document["files"][0]["outcome"], "loaded");
        // The plugin's text must not be lost either: it is expected on standard error.
        EXPECT_NE(run.err.find("noisy: printed on standard output"), std::string::npos) << run.err;
    }
}

// --- scan -------------------------------------------------------------------

// root/good.dll, root/sub/twin.dll (good's UUID), root/sub/deeper/no_exit.dll
fs::path MakeTree(const fs::path &root, bool with_rejects) {
    // sub/deeper is made even when no rejects are asked for, so a tree without them still has an
    // empty directory for the scan to walk through.
    fs::create_directories(root / "sub" / "deeper");
    CopyFixture("good", root / "good.dll");
    CopyFixture("other", root / "sub" / "other.dll");
    // Adds two different reasons for a rejection: twin repeats good's UUID, and no_exit lacks a
    // required function. Without them the tree holds good and other, which both register.
    if (with_rejects) {
        CopyFixture("twin", root / "sub" / "twin.dll");
        CopyFixture("no_exit", root / "sub" / "deeper" / "no_exit.dll");
    }
    return root;
}

// The messages as they come, the line that names the holder of a taken
// UUID, the table, the shutdown, the rejected files, and the summary last.
TEST(Scan, PrintsMessagesTableAndShutdown) {
    fs::path root = MakeTree(WorkDir() / "tree", true);
    std::string r = root.generic_string();
    Outcome run = RunPimgr({"scan", r});
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    // Guards the fixed indexes and iterator offsets below, which would run past the end of a
    // shorter output.
    ASSERT_GE(lines.size(), 24u) << run.out;
    // Whether the probe is on, before the first file (ScanProbe tests the line).
    EXPECT_EQ(lines[1].rfind("Probe: ", 0), 0u) << run.out;
    // With the probe line gone, the positions below count from the "Scanning" line: 0 to 11 are
    // the head, 12 to 14 the table, and the tail starts at 15.
    lines.erase(lines.begin() + 1);
    std::vector<std::string> head(lines.begin(), lines.begin() + 12);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "Scanning " + r,
                        "[notice] good: init",
                        "[notice] Plugin <" + r + "/good.dll> loaded.",
                        "[notice] other: init",
                        "[notice] Plugin <" + r + "/sub/other.dll> loaded.",
                        "[error] Plugin already loaded with this UUID.",
                        "[error] Plugin <" + r + "/sub/twin.dll> not loaded.",
                        "  UUID held by: " + r + "/good.dll",
                        "[error] Missing function <zqpExit> in plugin <" + r + "/sub/deeper/no_exit.dll>.",
                        "[error] Plugin <" + r + "/sub/deeper/no_exit.dll> not loaded.",
                        "",
                        "Registered:",
                    }))
        << run.out;
    // Directory listing order may put other.dll before or after twin.dll.
    std::regex row_good("^  good +1\\.0\\.0 +cli fixtures +" + std::string(kGoodUuid) + " +" + r + "/good\\.dll$");
    // The column widths depend on the contents, so the patterns allow any number of blanks between
    // cells.
    std::regex row_other("^  other +1\\.0\\.0 +cli fixtures +0b5e9d47-3c21-4f86-a7d0-91e4c6b25f18 +" + r +
                         "/sub/other\\.dll$");
    EXPECT_TRUE(std::regex_match(lines[12], std::regex("^  Name +Version +Vendor +UUID +File$"))) << lines[12];
    EXPECT_TRUE(std::regex_match(lines[13], row_good)) << lines[13];
    EXPECT_TRUE(std::regex_match(lines[14], row_other)) << lines[14];
    // Runs to the end of the output, so the comparison also proves that nothing follows the
    // summary. The plugins shut down in the order in which they were loaded.
    std::vector<std::string> tail(lines.begin() + 15, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "", "Shutting down.", "[notice] good: exit", "[notice] other: exit", "",
                        "Rejected:", "  " + r + "/sub/twin.dll: UUID already taken by " + r + "/good.dll",
                        "  " + r + "/sub/deeper/no_exit.dll: incomplete: missing or invalid zqpExit", "",
                        "2 plugins registered, 2 rejected."}));
}

// --strict is what scan does anyway now; scripts that pass it still work.
TEST(Scan, FailsWhenACandidateWasRejectedWithOrWithoutStrict) {
    fs::path dir = WorkDir();
    // The four combinations show that the status follows rejects alone: 1 for both rows with
    // rejects, 0 for both without, whatever strict is.
    struct {
        bool rejects;
        bool strict;
        int status;
    } const cases[] = {{true, false, 1}, {true, true, 1}, {false, true, 0}, {false, false, 0}};
    int index = 0;
    for (const auto &c : cases) {
        // Each case gets a numbered tree of its own, 0 to 3, so no rejected file of an earlier
        // case is left in a later one.
        fs::path root = MakeTree(dir / std::to_string(index++), c.rejects);
        std::vector<std::string> arguments{"scan", root.generic_string()};
        if (c.strict) arguments.push_back("--strict");
        EXPECT_EQ(RunPimgr(arguments).status, c.status) << "rejects " << c.rejects << " strict " << c.strict;
    }
}

TEST(Scan, JsonHoldsMessagesPluginsAndRejections) {
    fs::path root = MakeTree(WorkDir() / "tree", true);
    std::string r = root.generic_string();
    Outcome run = RunPimgr({"scan", "--json", r});
    EXPECT_EQ(run.status, 1);
    json document = json::parse(run.out);
    EXPECT_EQ(document["format"], 3);
    EXPECT_EQ(document["command"], "scan");
    EXPECT_EQ(document["directory"], r);
    // Two register, good and other; two are rejected, twin and no_exit. Nothing is passed over,
    // because each file in the tree is a candidate.
    EXPECT_EQ(document["counts"], (json{{"registered", 2}, {"rejected", 2}, {"passed_over", 0}}));
    ASSERT_EQ(document["rejected"].size(), 2u);
    const json &twin = document["rejected"][0];
    EXPECT_EQ(twin["path"], r + "/sub/twin.dll");
    EXPECT_EQ(twin["outcome"], "duplicate_uuid");
    // What detail holds depends on the outcome: for a duplicate UUID the path of the plugin that
    // has it, for an incomplete plugin the symbol.
    EXPECT_EQ(twin["detail"], r + "/good.dll");
    EXPECT_EQ(twin["messages"][0]["text"], "Plugin already loaded with this UUID.");
    EXPECT_EQ(document["rejected"][1]["outcome"], "incomplete");
    EXPECT_EQ(document["rejected"][1]["detail"], "zqpExit");
    ASSERT_EQ(document["plugins"].size(), 2u);
    EXPECT_EQ(document["plugins"][0], (json{{"name", "good"},
                                            {"version", "1.0.0"},
                                            {"vendor", "cli fixtures"},
                                            {"uuid", kGoodUuid},
                                            {"path", r + "/good.dll"},
                                            {"directory", r},
                                            {"outcome", "loaded"},
                                            {"detail", nullptr}}));
    EXPECT_EQ(document["plugins"][1]["directory"], r + "/sub");
    // Every message, the shutdown's included, with its severity.
    const json &messages = document["messages"];
    // Ten is two notices each for loading good and other, two errors each for twin and no_exit,
    // and two exit notices. Lines that pimgr prints itself, such as "UUID held by", the table and
    // the summary, do not count as messages.
    ASSERT_EQ(messages.size(), 10u) << messages.dump(1);
    EXPECT_EQ(messages[0], (json{{"severity", 0}, {"level", "notice"}, {"text", "good: init"}}));
    EXPECT_EQ(messages[5],
              (json{{"severity", 2}, {"level", "error"}, {"text", "Plugin <" + r + "/sub/twin.dll> not loaded."}}));
    EXPECT_EQ(messages[9]["text"], "other: exit");
}

TEST(Scan, WithoutADirectoryScansTheBundledExamples) {
#if !defined(HAVE_EXAMPLES)
    GTEST_SKIP() << "the example plugins are not built (ZQ_BUILD_EXAMPLES=OFF)";
#endif
    Outcome run = RunPimgr({"scan"});
    EXPECT_EQ(run.status, 1) << "the examples include two that are rejected\n" << run.err;
    // Resolves symbolic links and ".." in the configured path, so that the text can equal the
    // directory that pimgr prints.
    std::string tree = fs::weakly_canonical(EXAMPLE_TREE).generic_string();
    EXPECT_TRUE(HasLine(run.out, "Scanning " + tree)) << run.out;
    EXPECT_TRUE(HasLine(run.out, "[notice] Plugin <" + tree + "/hello.dll> loaded.")) << run.out;
    EXPECT_TRUE(HasLine(run.out, "3 plugins registered, 2 rejected.")) << run.out;
}

// --- usage ------------------------------------------------------------------

// Each row names its cause and what pimgr says about exactly that cause, so
// that a row cannot pass for another reason (a file named in a row about an
// option exists, lest "no such file" answer for the option).
struct UsageCase {
    std::vector<std::string> arguments;
    // Serves as the failure message and, with other characters turned into underscores, as the
    // test's name, so it has to be unique in the table.
    const char *why;
    std::string said;  // in the first line on standard error
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

// A usage error has three marks here: status 2 as opposed to the 1 of a rejected plugin, an error
// line that starts with pimgr, and nothing on standard output, where a script would read results.
TEST_P(UsageError, ExitsWithTwoAndSaysWhy) {
    Outcome run = RunPimgr(GetParam().arguments);
    EXPECT_EQ(run.status, 2) << GetParam().why << "\n" << run.out << run.err;
    ASSERT_FALSE(run.err.empty()) << GetParam().why;
    EXPECT_EQ(run.err.rfind("pimgr", 0), 0u) << "an error line names pimgr first: " << run.err;
    // Looks at the first line alone, so a usage text or hint below it cannot supply the expected
    // words. If there is no line break, substr takes the whole text.
    std::string first_line = run.err.substr(0, run.err.find('\n'));
    EXPECT_NE(first_line.find(GetParam().said), std::string::npos)
        << GetParam().why << ": expected \"" << GetParam().said << "\" in: " << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

// The fixed parts of two messages; a row adds the command in front or the quoted value behind.
// They must stay above the table, because objects in one source file are initialised from top to
// bottom.
const std::string kSeconds = "--timeout: needs whole seconds from 1 to 3600, not ";
const std::string kBadName =
    ": a plugin name is 1 to 64 letters, digits, '_', '-' or '.', starting with a letter or digit";

// A row may give just a part of the line where the rest depends on the build, such as the path
// after "unexpected argument '". With kSeconds, the value abc is expected as "pimgr check:
// --timeout: needs whole seconds from 1 to 3600, not 'abc'".
const UsageCase kUsageCases[] = {
    {{}, "no command", "pimgr: a command is required"},
    {{"frobnicate"}, "unknown command", "pimgr: unknown command 'frobnicate'"},
    {{"scan", "/nonexistent/plugins"}, "missing directory", "pimgr scan: not a directory: /nonexistent/plugins"},
    {{"check", "/nonexistent/x.dll"}, "missing file", "pimgr check: /nonexistent/x.dll: no such file"},
    {{"check", CLI_FIXTURES}, "a directory to check", ": a directory, not a plugin file (scan it with pimgr scan)"},
    {{"check", "--isolated", "--timeout", "abc", Fixture("good")},
     "a time limit that is no number",
     "pimgr check: " + kSeconds + "'abc'"},
    {{"--bogus"}, "unknown top level option", "pimgr: unknown option '--bogus'"},
    {{"help", "frob"}, "help on an unknown command", "pimgr help: unknown command 'frob'"},
    {{"scan", "--sort=size"}, "an unknown sort order", "pimgr scan: --sort: size not in {load,name,path}"},
    {{"--color=sometimes", "scan"}, "an unknown colour mode", "--color: sometimes not in {auto,always,never}"},
    {{"new", "all"}, "a name CMake keeps for itself", "pimgr new: all: CMake keeps this name for a target of its own"},
    {{"new", "Install"},
     "a name CMake keeps for itself in another case",
     "pimgr new: Install: CMake keeps this name for a target of its own"},
    {{"scan", CLI_FIXTURES, CLI_FIXTURES}, "two directories", "pimgr scan: unexpected argument '"},
    {{"scan", "--colour"}, "unknown option", "pimgr scan: unknown option '--colour'"},
    {{"check"}, "no file", "pimgr check: FILE is required"},
    {{"check", "--in-process", "--timeout", "5", Fixture("good")},
     "timeout in process",
     "pimgr check: --in-process excludes --timeout"},
    {{"check", "--in-process", "--isolated", Fixture("good")},
     "in process and isolated",
     "pimgr check: --in-process excludes --isolated"},
    {{"scan", "--timeout", "5", CLI_FIXTURES},
     "scan timeout without isolated",
     "pimgr scan: --timeout requires --isolated"},
    {{"info", "--in-process", "--timeout", "5", "good", CLI_FIXTURES},
     "info timeout in process",
     "pimgr info: --in-process excludes --timeout"},
    {{"info", "--isolated", "--timeout", "0", "good", CLI_FIXTURES},
     "an info time limit of 0",
     "pimgr info: " + kSeconds + "'0'"},
    {{"scan", ""}, "an empty directory name", "pimgr scan: the directory given is an empty string"},
    {{"quarantine", Fixture("good")}, "a file to quarantine without clear", "pimgr quarantine: FILE requires --clear"},
    {{"check", "--isolated", "--timeout", "0", Fixture("good")},
     "a time limit of 0",
     "pimgr check: " + kSeconds + "'0'"},
    {{"new"}, "no name", "pimgr new: NAME is required"},
    {{"new", "bad name"}, "a blank in the name", "pimgr new: bad name" + kBadName},
    // Taken for an option, never for a name.
    {{"new", "-dash"}, "an option-like name", "pimgr new: NAME is required"},
    {{"new", "../escape"}, "a path as the name", "pimgr new: ../escape" + kBadName},
};

INSTANTIATE_TEST_SUITE_P(Cases, UsageError, ::testing::ValuesIn(kUsageCases), [](const auto &info) {
    std::string name = info.param.why;
    for (char &c : name) {
        // The cast matters: isalnum is undefined for a negative char. "a time limit of 0" becomes
        // "a_time_limit_of_0".
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

// The parameter is the command whose help is asked for; the empty string stands for pimgr's own
// help.
class Help : public ::testing::TestWithParam<const char *> {};

TEST_P(Help, PrintsUsageAndSucceeds) {
    std::vector<std::string> arguments;
    // Turned into a string first, since comparing two const char pointers would compare addresses,
    // not text.
    if (std::string(GetParam()) != "") arguments.push_back(GetParam());
    arguments.push_back("--help");
    Outcome run = RunPimgr(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: pimgr " + std::string(GetParam())), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("__child"), std::string::npos) << "the child's command is for pimgr alone";
}

INSTANTIATE_TEST_SUITE_P(Commands, Help, ::testing::Values("", "scan", "check", "new", "quarantine"),
                         [](const auto &info) {
                             // A test name may not be empty, so the empty command gets the name
                             // "top".
                             return std::string(info.param).empty() ? std::string("top") : std::string(info.param);
                         });

// --- colour -----------------------------------------------------------------

TEST(Colour, AutoOnlyOnATerminalUnlessNoColorOrDumbAndAsAskedOtherwise) {
    // Read together, the rows give the order of precedence: --color=always and --color=never
    // decide by themselves, even against a dumb terminal or a pipe; otherwise NO_COLOR or
    // TERM=dumb turns colour off; otherwise a terminal turns it on.
    struct {
        bool terminal;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> options;
        bool coloured;
    } const cases[] = {{false, {}, {}, false},
                       {true, {}, {}, true},
                       {true, {{"NO_COLOR", "1"}}, {}, false},
                       {false, {{"NO_COLOR", "1"}}, {}, false},
                       {true, {{"TERM", "dumb"}}, {}, false},
                       {true, {}, {"--color=never"}, false},
                       {false, {}, {"--color=always"}, true},
                       {false, {}, {"--color=auto"}, false},
                       {true, {{"TERM", "dumb"}}, {"--color", "always"}, true}};
    for (const auto &c : cases) {
        // --color belongs to pimgr itself, so it goes in front of the command. The last row passes
        // the value as a separate argument, the others with an equals sign.
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"check", Fixture("good")});
        std::string text;
        if (c.terminal) {
#ifdef _WIN32
            continue;  // no terminal to give pimgr here: the other cases run
#else
            // script(1) gives the command a terminal of its own.
            std::string command;
            // Writes the variables as shell assignments in front of the command, as in
            // NO_COLOR='1' pimgr, so they hold for that one run.
            for (const auto &[name, value] : c.environment) command += name + "=" + Quote(value) + " ";
            command += PimgrCommand(arguments);
            fs::path out = WorkDir() / "out";
            std::system(
                ("script -qec " + Quote(command) + " /dev/null >" + Quote(out.generic_string()) + " 2>&1").c_str());
            text = ReadAll(out);
#endif
        } else {
            Outcome run = RunPimgr(arguments, RunIn{{}, c.environment});
            // Joins both streams, because the terminal branch also yields them mixed in one file.
            text = run.out + run.err;
        }
        std::string why = "terminal " + std::to_string(c.terminal) + " " + PimgrCommand(arguments);
        // Without this check an empty output, say from a run that never started, would pass as
        // uncoloured.
        EXPECT_NE(text.find("good.dll"), std::string::npos) << why << ": " << text;
        // ESC followed by "[" begins a terminal control sequence, so its presence is compared
        // directly with the expected flag.
        EXPECT_EQ(text.find("\033[") != std::string::npos, c.coloured) << why << ": " << text;
    }
}

// --- new --------------------------------------------------------------------

TEST(New, WritesAProjectWithAFreshVersion4Uuid) {
    fs::path dir = WorkDir();
    // Two things are checked at once. The quotes in the vendor must be escaped for C source, and
    // the UUID must be of version 4: a 4 at the head of the third group and 8, 9, a or b at the
    // head of the fourth. The brackets capture the UUID.
    std::regex identity(
        "ZQP_PLUGIN_IDENTITY\\(\"Acme \\\\\"Tools\\\\\"\", \"echo\", "
        "\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\", \"0\\.1\\.0\"\\)");
    std::vector<std::string> uuids;
    // The same plugin name goes into two directories, so the UUID is what has to differ between
    // the projects.
    for (const char *project : {"one", "two"}) {
        Outcome run = RunPimgr({"new", "echo", (dir / project).generic_string(), "--vendor", "Acme \"Tools\""});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string source = ReadAll(dir / project / "echo.c");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(source, match, identity)) << source;
        // Copies the captured text, since the match merely points into source, which ends with
        // this round of the loop.
        uuids.push_back(match[1]);
        std::string lists = ReadAll(dir / project / "CMakeLists.txt");
        EXPECT_NE(lists.find("find_package(zqpluginmgr CONFIG REQUIRED)"), std::string::npos) << lists;
        EXPECT_NE(lists.find("zq_add_plugin(echo SOURCES echo.c)"), std::string::npos) << lists;
        EXPECT_NE(run.out.find(uuids.back()), std::string::npos) << run.out;
    }
    EXPECT_NE(uuids[0], uuids[1]);
}

TEST(New, DefaultsToADirectoryNamedAfterThePlugin) {
    fs::path dir = WorkDir();
    // Runs pimgr inside dir without a directory argument, so the project must appear under the
    // working directory. The name's dash and dots are kept in the directory and file names.
    Outcome run = RunPimgr({"new", "my-plugin.v2"}, RunIn{dir, {}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir / "my-plugin.v2" / "my-plugin.v2.c"));
    EXPECT_TRUE(fs::exists(dir / "my-plugin.v2" / "CMakeLists.txt"));
}

TEST(New, LeavesADirectoryWithFilesAlone) {
    fs::path dir = WorkDir() / "taken";
    fs::create_directories(dir);
    { std::ofstream(dir / "CMakeLists.txt", std::ios::binary) << "mine\n"; }
    Outcome run = RunPimgr({"new", "echo", dir.generic_string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("it is not empty"), std::string::npos) << run.err;
    // The refusal must come before anything is written: the user's file keeps its content, and no
    // source file appears beside it.
    EXPECT_EQ(ReadAll(dir / "CMakeLists.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(dir / "echo.c"));
}

}  // namespace
