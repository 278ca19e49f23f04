// pimgr as a new user meets it: orientation, verdicts that leave files alone,
// warnings about what a scan would do, summaries, one plugin's details, and
// the JSON documents against the schema in docs/pimgr.md.
#include <algorithm>
#include <map>
#include <regex>

#include <zqpluginmgr.h>
#include <nlohmann/json.hpp>

#include "json_schema.h"
#include "run_pimgr.h"

namespace {

using namespace clitest;
using nlohmann::json;

// Checks how pimgr guides its user: help and error lines, which commands may write files, the
// warnings of check and scan, and what info shows of one plugin. Most tests build a small tree
// from fixtures, run pimgr over it, and compare its output and sometimes the files left behind.
// The info tests with --isolated add plugins that crash, hang or exit, and expect the search to go
// past them. Near the end, documents from several commands are held against the schema taken from
// the documentation and against RecordProblems, which states rules for the records inside them.
constexpr char kGoodUuid[] = "6f1c2a8e-4b7d-4e0a-9c35-2d8f1b6a7e90";

// --- Orientation -------------------------------------------------------------

struct OrientationCase {
    // Used unchanged as the test's name, so it is limited to letters, digits and underscores.
    const char *why;
    std::vector<std::string> arguments;
    int status;
    std::string first_error_line;  // empty: nothing on standard error
    bool usage_shown;              // the list of commands, on standard error
};

// The list of commands is expected where no valid command was given. Once the command is known, as
// in "scan --colour", the error line names that command and the list is left out.
const OrientationCase kOrientationCases[] = {
    {"bare", {}, 2, "pimgr: a command is required", true},
    {"unknown_command", {"frob"}, 2, "pimgr: unknown command 'frob'", true},
    {"unknown_option", {"--bogus"}, 2, "pimgr: unknown option '--bogus'", true},
    {"unknown_command_option", {"scan", "--colour"}, 2, "pimgr scan: unknown option '--colour'", false},
    {"extra_argument", {"scan", "a", "b"}, 2, "pimgr scan: unexpected argument 'b'", false},
    {"help_on_unknown", {"help", "frob"}, 2, "pimgr help: unknown command 'frob'", true},
    {"timeout_not_a_number",
     {"check", "--isolated", "--timeout", "abc", "x.dll"},
     2,
     "pimgr check: --timeout: needs whole seconds from 1 to 3600, not 'abc'",
     false},
};

class Orientation : public ::testing::TestWithParam<OrientationCase> {};

// Compares the first error line in full and checks separately whether the list of commands
// follows. The flag is compared both ways, so a list that appears where it is not wanted fails
// too.
TEST_P(Orientation, NamesTheMistakeAndShowsTheWay) {
    const OrientationCase &expected = GetParam();
    Outcome run = RunPimgr(expected.arguments);
    EXPECT_EQ(run.status, expected.status) << run.err;
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], expected.first_error_line) << run.err;
    // The line breaks on both sides make sure that this is the heading on a line of its own and
    // not the word inside a sentence.
    bool usage = run.err.find("\nCommands:\n") != std::string::npos;
    EXPECT_EQ(usage, expected.usage_shown) << run.err;
    if (usage) {
        for (const char *command : {"scan", "check", "info", "new", "quarantine", "help"}) {
            // Looks for the name at the start of a line after two blanks, so a command mentioned
            // in some description does not count as listed.
            EXPECT_TRUE(std::regex_search(run.err, std::regex(std::string("\n  ") + command + " "))) << command;
        }
    }
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Orientation, ::testing::ValuesIn(kOrientationCases),
                         [](const auto &info) { return std::string(info.param.why); });

TEST(Orientation, HelpWithAndWithoutACommand) {
    Outcome top = RunPimgr({"help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Usage: pimgr"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("info FILE|NAME [DIR]"), std::string::npos) << top.out;
    Outcome check = RunPimgr({"help", "check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find("--isolated"), std::string::npos) << check.out;
    // Both spellings must print the same text, so help cannot drift away from --help.
    EXPECT_EQ(check.out, RunPimgr({"check", "--help"}).out);
}

TEST(Orientation, VersionIsTheLibrarys) {
    Outcome run = RunPimgr({"--version"});
    EXPECT_EQ(run.status, 0);
    // Takes the version from the library this test is linked with, so the expected text needs no
    // change when the version does.
    EXPECT_EQ(run.out, std::string("pimgr ") + PIMGR_GetVersion() + "\n");
    EXPECT_NE(RunPimgr({"--help"}).out.find(std::string("pimgr ") + PIMGR_GetVersion()), std::string::npos);
}

// --- Nothing written but by scan ------------------------------------------------

struct WriteCase {
    const char *why;
    std::vector<std::string> arguments;  // "<dir>" and "<file>" stand for the tree and writer.dll
    // Whether writer.ini is expected beside the plugin afterwards. The test holds the crash
    // journal to the same answer.
    bool writes;
};

// Covers reading commands on a file and by name, in a child and in JSON form. The plain scan is
// the one row that writes, and --read-only takes that away from it, with --names as well.
const WriteCase kWriteCases[] = {
    {"check", {"check", "<file>"}, false},
    {"check_isolated", {"check", "--isolated", "<file>"}, false},
    {"check_json", {"check", "--json", "<file>"}, false},
    {"info_file", {"info", "<file>"}, false},
    {"info_name", {"info", "writer", "<dir>"}, false},
    {"scan_read_only", {"scan", "--read-only", "<dir>"}, false},
    {"scan_names", {"scan", "--names", "--read-only", "<dir>"}, false},
    {"scan", {"scan", "<dir>"}, true},
};

// Takes one command line per test, so that each starts from a directory holding just the writer
// plugin.
class SettingsWrites : public ::testing::TestWithParam<WriteCase> {};

// The writer fixture stores count=1 in its zqpInit; a host would write it at
// shutdown, and so does scan. Every other command still runs its zqpExit.
TEST_P(SettingsWrites, OnlyScanWritesAsAHostWould) {
    fs::path dir = WorkDir();
    // The plugin is copied because its settings file is expected next to it, and a fixture used in
    // place would leave that file among the fixtures.
    fs::path file = CopyFixture("writer", dir / "writer.dll");
    std::vector<std::string> arguments;
    for (const auto &argument : GetParam().arguments) {
        // Replaces a placeholder only when it is the whole argument; anything else is passed on as
        // it is.
        arguments.push_back(argument == "<dir>"    ? dir.generic_string()
                            : argument == "<file>" ? file.generic_string()
                                                   : argument);
    }
    Outcome run = RunPimgr(arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Compared with the flag in both directions: scan has to write the file, and the other rows
    // must not.
    EXPECT_EQ(fs::exists(dir / "writer.ini"), GetParam().writes) << run.out;
    if (GetParam().writes) {
        EXPECT_NE(ReadAll(dir / "writer.ini").find("count=1"), std::string::npos);
    }
    // Only scan keeps a crash journal; each writes nothing else either.
    EXPECT_EQ(fs::exists(JournalFile()), GetParam().writes);
    std::vector<fs::path> files;
    // Lists the directory itself without its subdirectories. One entry is the plugin alone, two
    // are the plugin and its settings file, so a stray temporary file would be noticed.
    for (const auto &entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename());
    EXPECT_EQ(files.size(), GetParam().writes ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, SettingsWrites, ::testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return std::string(info.param.why); });

// info shows the sections the plugin reads, matched as the settings library
// matches them (ASCII letter case aside), first of a name only, and writes
// nothing.
TEST(InfoSettings, ShowsWhatThePluginReadsWhateverTheCase) {
    fs::path dir = WorkDir();
    fs::path file = CopyFixture("good", dir / "good.dll");
    // GOOD and good.Sub belong to the plugin good whatever their case. goods does not, since no
    // dot follows the name, and other is another plugin's. KEY repeats key, and Good repeats GOOD,
    // so both of these later ones are left out of the result.
    const std::string ini =
        "[GOOD]\nkey = v\nKEY = second\n[good.Sub]\nx = 1\n[goods]\nno = 1\n[other]\nno = 2\n"
        "[Good]\nlater = ignored\n";
    // The stream is a temporary that is closed at the end of this statement, so the content is on
    // disk before pimgr runs. Binary mode keeps Windows from changing the line ends, which the
    // comparison at the end relies on.
    std::ofstream(dir / "good.ini", std::ios::binary) << ini;
    json document = json::parse(RunPimgr({"info", "--json", file.generic_string()}).out);
    EXPECT_EQ(document["settings_file"], (dir / "good.ini").generic_string());
    EXPECT_EQ(document["settings"], (json{{"GOOD", {{"key", "v"}}}, {"good.Sub", {{"x", "1"}}}})) << document.dump(1);
    Outcome text = RunPimgr({"info", file.generic_string()});
    EXPECT_TRUE(HasLine(text.out, "  key = v")) << text.out;
    EXPECT_EQ(ReadAll(dir / "good.ini"), ini);
}

TEST(CheckReadOnly, StillRunsEachPluginsShutdown) {
    fs::path file = CopyFixture("writer", WorkDir() / "writer.dll");
    for (bool isolated : {false, true}) {
        std::vector<std::string> arguments{"check", file.generic_string()};
        // Inserts the option right after the command, ahead of the file.
        if (isolated) arguments.insert(arguments.begin() + 1, "--isolated");
        Outcome run = RunPimgr(arguments);
        // Leaving the settings unwritten must not be achieved by skipping the plugin's exit
        // function, so its notice is looked for.
        EXPECT_TRUE(HasLine(run.out, "    [notice] writer: exit")) << run.out;
    }
}

// --- check: what a scan would do differently -------------------------------------

TEST(CheckWarnings, NameSameUuidAndUuidCase) {
    fs::path dir = WorkDir();
    // The same plugin under a name in .so. Being the first argument, it is the file that the later
    // ones are compared with.
    fs::path so = CopyFixture("good", dir / "good.so");
    std::string good = Fixture("good"), twin = Fixture("twin"), upper = Fixture("upper");
    std::string namesake = Fixture("namesake");
    // The order of the arguments matters, because a file is compared with those before it: good
    // gets one remark about so, while twin gets two, about so and about good.
    Outcome run = RunPimgr({"check", so.generic_string(), good, twin, upper, Fixture("other"), namesake});
    // Six files that load give status 0: remarks about a later scan do not make check fail.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> warnings;
    for (const auto &line : Lines(run.out)) {
        // Looks for the level after a colon, which follows the file name. A plugin's own message,
        // such as "    [notice] good: init", has its level after blanks and is not collected.
        if (line.find(": [warning] ") != std::string::npos || line.find(": [notice] ") != std::string::npos) {
            warnings.push_back(line);
        }
    }
    // Nine lines in all: one each for so and good, two for twin, three for upper and two for
    // namesake. A UUID that differs in letter case is just a notice, because such plugins can both
    // load; other shares nothing and gets no line.
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            so.generic_string() + ": [warning] a scan passes over this file: its name does not end in .dll",
            good + ": [warning] same UUID as " + so.generic_string() + ": a scan that finds both loads only the first",
            twin + ": [warning] same UUID as " + so.generic_string() + ": a scan that finds both loads only the first",
            twin + ": [warning] same UUID as " + good + ": a scan that finds both loads only the first",
            upper + ": [notice] UUID differs from that of " + so.generic_string() +
                " only in letter case: they count as different plugins",
            upper + ": [notice] UUID differs from that of " + good +
                " only in letter case: they count as different plugins",
            upper + ": [notice] UUID differs from that of " + twin +
                " only in letter case: they count as different plugins",
            namesake + ": [warning] same name as " + so.generic_string() +
                ": a look-up by name finds only the first loaded",
            namesake + ": [warning] same name as " + good + ": a look-up by name finds only the first loaded",
        }))
        << run.out;
}

// --- scan: counts, order, names, alignment ------------------------------------------

TEST(ScanSummary, SaysOnePluginAndNoPlugins) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "one" / "good.dll");
    // An empty directory is valid input for a scan. It gives the plural "0 plugins", and no table
    // heading either.
    fs::create_directories(dir / "none");
    Outcome one = RunPimgr({"scan", (dir / "one").generic_string()});
    EXPECT_TRUE(HasLine(one.out, "1 plugin registered, 0 rejected.")) << one.out;
    Outcome none = RunPimgr({"scan", (dir / "none").generic_string()});
    EXPECT_TRUE(HasLine(none.out, "0 plugins registered, 0 rejected.")) << none.out;
    EXPECT_EQ(none.out.find("Name"), std::string::npos) << "no table without rows: " << none.out;
}

TEST(ScanSummary, TrailingSlashesGiveNoDoubleSlash) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    // Two slashes are appended, so removing a single one would not be enough.
    Outcome run = RunPimgr({"scan", dir.generic_string() + "//"});
    EXPECT_TRUE(HasLine(run.out, "Scanning " + dir.generic_string())) << run.out;
    EXPECT_TRUE(HasLine(run.out, "[notice] Plugin <" + dir.generic_string() + "/good.dll> loaded.")) << run.out;
    // Searches the whole output, so a doubled slash in the table or the summary is caught as well.
    EXPECT_EQ(run.out.find("//"), std::string::npos) << run.out;
}

// root/wide.dll, root/x/good.dll, root/y/other.dll: name order and path order differ.
fs::path SortTree(const fs::path &root) {
    // By name the order is good, other, wide; by path it is wide.dll, x/good.dll, y/other.dll. The
    // two orders differ, so a sort by the wrong key shows.
    CopyFixture("wide", root / "wide.dll");
    CopyFixture("good", root / "x" / "good.dll");
    CopyFixture("other", root / "y" / "other.dll");
    return root;
}

TEST(ScanNames, OneNameALineInTheOrderAsked) {
    fs::path root = SortTree(WorkDir() / "tree");
    struct {
        const char *sort;
        std::string names;
    } const cases[] = {{"name", "good\nother\nwide\n"}, {"path", "wide\ngood\nother\n"}};
    for (const auto &c : cases) {
        Outcome run = RunPimgr({"scan", "--names", std::string("--sort=") + c.sort, root.generic_string()});
        EXPECT_EQ(run.status, 0);
        // Compares standard output as a whole: names and line breaks, with no heading, message or
        // summary among them.
        EXPECT_EQ(run.out, c.names) << c.sort;
    }
    // The load order: files before subdirectories.
    Outcome load = RunPimgr({"scan", "--names", root.generic_string()});
    // Looks at the first name only, since the order in which the subdirectories x and y are
    // visited is not settled here.
    EXPECT_EQ(Lines(load.out).front(), "wide") << load.out;
}

TEST(ScanTable, SortsAndAlignsByDisplayWidth) {
    fs::path root = SortTree(WorkDir() / "tree");
    Outcome run = RunPimgr({"scan", "--sort=name", root.generic_string()});
    std::vector<std::string> rows;
    for (const auto &line : Lines(run.out)) {
        // A table row starts with two blanks and has a version in it. The heading has no version,
        // and the messages do not start with blanks.
        if (line.rfind("  ", 0) == 0 && line.find("1.0.0") != std::string::npos) rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), 3u) << run.out;
    // Checks both ends of the sorted table; with three rows, other is then left for the middle.
    EXPECT_EQ(rows[0].substr(0, 6), "  good");
    EXPECT_EQ(rows[2].substr(0, 6), "  wide");
    // Columns, counted in characters (none of them wide), start alike.
    auto characters_before = [](const std::string &row, const std::string &cell) {
        // Measures a column in characters, because the vendor "Müller Größe GmbH" has 17
        // characters but takes 20 bytes in UTF-8. Counted in bytes, the UUID of that row would
        // seem to start three places too far right.
        std::size_t bytes = row.find(cell), characters = 0;
        for (std::size_t at = 0; at < bytes && at < row.size(); ++at) {
            // In UTF-8 the second and later bytes of a character have the bits 10 at the top.
            // Masking with 0xC0 gives 0x80 for exactly those, so the sum counts the first bytes
            // alone.
            characters += (static_cast<unsigned char>(row[at]) & 0xC0) != 0x80;
        }
        return characters;
    };
    // The UUID comes after the vendor, so its column reveals whether the vendor was padded by
    // width. Each row is searched for its own UUID.
    EXPECT_EQ(characters_before(rows[0], kGoodUuid), characters_before(rows[2], "1d6b3f85-2a94-4c7e-8b13-9f0e5a27c468"))
        << rows[0] << "\n"
        << rows[2];
    EXPECT_NE(rows[2].find("Müller Größe GmbH"), std::string::npos);
}

// --- info --------------------------------------------------------------------------

TEST(Info, ShowsIdentityFileAndSettingsAndWritesNothing) {
    fs::path dir = WorkDir();
    fs::path file = CopyFixture("writer", dir / "writer.dll");
    {
        // The section other is there to be left out of the listing, and "mode=fast" has no blanks,
        // to show that settings are printed in one form however they were written.
        std::ofstream(dir / "writer.ini", std::ios::binary)
            << "[other]\nx=1\n[writer]\ncount = 7\n[writer.extra]\nmode=fast\n";
    }
    std::string before = ReadAll(dir / "writer.ini");
    // The three ways of naming a plugin: by file, by name in a directory and by UUID in a
    // directory. The output below must be the same for them.
    for (const auto &arguments : std::vector<std::vector<std::string>>{
             {"info", file.generic_string()},
             {"info", "writer", dir.generic_string()},
             {"info", "4a7c1e93-8d25-4b6f-9e0a-2c5d8f13b746", dir.generic_string()}}) {
        Outcome run = RunPimgr(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines = Lines(run.out);
        // A file given: what it says of itself comes first.
        if (arguments[1] == file.generic_string() && lines.size() > 2) {
            // This identity is read from the file itself, so it can be compared with the one given
            // further down after the plugin was loaded.
            EXPECT_EQ(lines[0], "From file writer 1.0.0, cli fixtures, 4a7c1e93-8d25-4b6f-9e0a-2c5d8f13b746");
            // Checks the label alone, as the format after it depends on the platform of the build.
            EXPECT_EQ(lines[1].rfind("Format    ", 0), 0u) << lines[1];
            // Removes the two lines that are printed for a file only, so that one expected list
            // serves the three ways.
            lines.erase(lines.begin(), lines.begin() + 2);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"Name      writer", "Version   1.0.0", "Vendor    cli fixtures",
                                                   "UUID      4a7c1e93-8d25-4b6f-9e0a-2c5d8f13b746",
                                                   "File      " + file.generic_string(),
                                                   "Settings  " + (dir / "writer.ini").generic_string(), "  [writer]",
                                                   "  count = 7", "  [writer.extra]", "  mode = fast"}))
            << run.out;
        // Compares the bytes after each run, so a rewrite that merely tidied the blanks would fail
        // too.
        EXPECT_EQ(ReadAll(dir / "writer.ini"), before);
    }
}

TEST(Info, FailsWithTheReason) {
    fs::path dir = WorkDir();
    CopyFixture("no_exit", dir / "no_exit.dll");
    Outcome rejected = RunPimgr({"info", (dir / "no_exit.dll").generic_string()});
    // A file that exists but does not load gives status 1 and the reason on standard error. It is
    // the plugin that failed, not the command line, which would give 2.
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(Lines(rejected.err).front(), "pimgr info: " + (dir / "no_exit.dll").generic_string() +
                                               " does not load: incomplete: missing or invalid zqpExit")
        << rejected.err;
    Outcome unknown = RunPimgr({"info", "nosuch", dir.generic_string()});
    // A name that is not found is status 1 as well: the directory could be searched, and the
    // answer is that nothing matched.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(Lines(unknown.err).front(), "pimgr info: no plugin named nosuch in " + dir.generic_string())
        << unknown.err;
}

// --- info --isolated ---------------------------------------------------------------

// Long enough for a crash to be reported as one (Wine starts its debugger on
// a crash, which takes seconds on a busy machine), short enough for a hang.
// Under Wine the hang is left out of these cases (a full limit each):
// CheckIsolated.StopsAHangAtTheTimeLimit shows the limit there.
#ifdef _WIN32
const std::string kLimit = "30";
constexpr bool kWithHang = false;
#else
const std::string kLimit = "1";
constexpr bool kWithHang = true;
#endif

// A tree of the settings-writing plugin among files that crash, hang or end
// the process while they are loaded.
fs::path TreeWithStoppers(const fs::path &dir) {
    // The writer plugin lies at the root and each stopper in a directory of its own. Since the
    // fixtures differ in file name, StoppedOutcomes can tell them apart by that name.
    fs::path tree = dir / "tree";
    CopyFixture("writer", tree / "writer.dll");
    { std::ofstream(tree / "writer.ini", std::ios::binary) << "[writer]\ncount = 7\n"; }
    CopyFixture("crash", tree / "a" / "crash.dll");
    if (kWithHang) CopyFixture("hang", tree / "b" / "hang.dll");
    CopyFixture("exits", tree / "c" / "exits.dll");
    return tree;
}

// The stoppers' outcomes, by file name, from a document's "stopped".
std::map<std::string, std::string> StoppedOutcomes(const json &document) {
    // Reduces the list to pairs such as crash.dll and crashed, so a test can compare it as a whole
    // without regard to the order of the list. Two files of the same name would fall together. at
    // throws if a key is absent, which fails the test.
    std::map<std::string, std::string> outcomes;
    for (const auto &candidate : document.at("stopped")) {
        outcomes[fs::path(candidate.at("path").get<std::string>()).filename().generic_string()] =
            candidate.at("outcome");
    }
    return outcomes;
}

TEST(InfoIsolated, ShowsThePluginPastFilesThatCrashHangOrExitAndWritesNothing) {
    fs::path tree = TreeWithStoppers(WorkDir());
    std::string settings = (tree / "writer.ini").generic_string();
    // Looks the plugin up by name and then by UUID; the result must not differ.
    for (const std::string &key : {std::string("writer"), std::string("4a7c1e93-8d25-4b6f-9e0a-2c5d8f13b746")}) {
        Outcome run = RunPimgr({"info", "--isolated", "--timeout", kLimit, key, tree.generic_string()});
        // The stoppers are reported but do not spoil the answer: the plugin asked for was found,
        // so the status is 0.
        EXPECT_EQ(run.status, 0) << key << "\n" << run.err;
        EXPECT_EQ(Lines(run.out),
                  (std::vector<std::string>{"Name      writer", "Version   1.0.0", "Vendor    cli fixtures",
                                            "UUID      4a7c1e93-8d25-4b6f-9e0a-2c5d8f13b746",
                                            "File      " + (tree / "writer.dll").generic_string(),
                                            "Settings  " + settings, "  [writer]", "  count = 7"}))
            << run.out;
        // The problems belong on standard error, so that standard output holds the plugin alone.
        // They are expected although writer.dll lies at the root, so the search does not end at
        // the first match.
        std::string crashed =
            "pimgr info: " + (tree / "a" / "crash.dll").generic_string() + ": crashed while loading: ";
        EXPECT_NE(run.err.find(crashed), std::string::npos) << run.err;
        // Compares presence with kWithHang, so where the hanging plugin is left out of the tree
        // its line must be absent too.
        EXPECT_EQ(HasLine(run.err, "pimgr info: " + (tree / "b" / "hang.dll").generic_string() +
                                       ": did not finish loading within " + kLimit + " s"),
                  kWithHang)
            << run.err;
        // Stops before the number, so the test does not depend on the status the plugin ends with.
        EXPECT_NE(run.err.find("pimgr info: " + (tree / "c" / "exits.dll").generic_string() +
                               ": ended while loading with exit status "),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(ReadAll(settings), "[writer]\ncount = 7\n");
    }
    json document = json::parse(
        RunPimgr({"info", "--json", "--isolated", "--timeout", kLimit, "writer", tree.generic_string()}).out);
    EXPECT_EQ(document["isolated"], true);
    EXPECT_EQ(document["plugin"]["name"], "writer");
    // Settings are text in the document, so the value is the string 7 and not a number.
    EXPECT_EQ(document["settings"]["writer"]["count"], "7");
    std::map<std::string, std::string> stopped{{"crash.dll", "crashed"}, {"exits.dll", "exited"}};
    // Adds the hang only where the tree has one; the comparison below covers the whole map, so a
    // file too many fails as well.
    if (kWithHang) stopped["hang.dll"] = "timed_out";
    EXPECT_EQ(StoppedOutcomes(document), stopped);
}

struct StopperCase {
    const char *fixture;
    int status;
    const char *outcome;
};

// GoogleTest finds this function through the type's namespace and uses it to show a parameter.
// Without it the struct would be printed as raw bytes, pointers included.
void PrintTo(const StopperCase &value, std::ostream *out) { *out << value.fixture; }

// A function instead of a table, because the hanging case is added only where kWithHang allows it.
// crash_exit differs from crash in that it fails during shutdown, yet the outcome is the same
// word.
std::vector<StopperCase> StopperCases() {
    std::vector<StopperCase> cases = {{"good", 0, "loaded"},
                                      {"crash", 1, "crashed"},
                                      {"exits", 1, "exited"},
                                      {"crash_exit", 1, "crashed"},
                                      {"no_exit", 1, "incomplete"}};
    if (kWithHang) cases.push_back({"hang", 1, "timed_out"});
    return cases;
}

class InfoIsolatedFile : public ::testing::TestWithParam<StopperCase> {};

// One file: its outcome id and words are check --isolated's for the same file.
TEST_P(InfoIsolatedFile, HasCheckIsolatedsOutcome) {
    const StopperCase &c = GetParam();
    std::string file = Fixture(c.fixture);
    // Three runs on one file: info as text for the status and the error line, info as JSON, and
    // check as JSON to compare with.
    Outcome run = RunPimgr({"info", "--isolated", "--timeout", kLimit, file});
    EXPECT_EQ(run.status, c.status) << run.err;
    json info = json::parse(RunPimgr({"info", "--json", "--isolated", "--timeout", kLimit, file}).out);
    json check = json::parse(RunPimgr({"check", "--json", "--isolated", "--timeout", kLimit, file}).out);
    const json &checked = check["files"][0];
    // A plugin that loads has nothing under rejected, so the comparisons for failures below do not
    // apply to it.
    if (c.status == 0) {
        EXPECT_EQ(info["plugin"]["name"], c.fixture);
        EXPECT_TRUE(info["rejected"].is_null()) << info.dump(1);
        EXPECT_EQ(checked["outcome"], "loaded");
        return;
    }
    EXPECT_TRUE(info["plugin"].is_null()) << info.dump(1);
    EXPECT_EQ(info["rejected"]["outcome"], c.outcome);
    // Besides the fixed word from the table, the two commands are compared with each other, so
    // they cannot come to describe the same file differently.
    EXPECT_EQ(info["rejected"]["outcome"], checked["outcome"]);
    EXPECT_EQ(info["rejected"]["note"], checked["note"]);
    std::string said = "pimgr info: " + file + " does not load: ";
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    std::string note = checked["note"];
    // An outcome without a note has nothing more to look for. Where there is one, it must follow
    // the file name directly in the error line.
    if (!note.empty()) {
        EXPECT_NE(run.err.find(said + note), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InfoIsolatedFile, ::testing::ValuesIn(StopperCases()),
                         [](const auto &info) { return std::string(info.param.fixture); });

// By name too, a plugin whose shutdown crashes its child is not shown.
TEST(InfoIsolated, APluginThatCrashesInItsShutdownDoesNotLoadByNameEither) {
    fs::path tree = WorkDir() / "tree";
    std::string file = CopyFixture("crash_exit", tree / "crash_exit.dll").generic_string();
    // A second plugin that works is put beside it, so a result for the wrong plugin would show.
    CopyFixture("good", tree / "good.dll");
    Outcome run = RunPimgr({"info", "--isolated", "--timeout", kLimit, "crash_exit", tree.generic_string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    // The error names the plugin as the user did, by its name, while the JSON record further down
    // gives the full path.
    EXPECT_NE(run.err.find("pimgr info: crash_exit does not load: crashed while shutting down: "), std::string::npos)
        << run.err;
    json document = json::parse(
        RunPimgr({"info", "--json", "--isolated", "--timeout", kLimit, "crash_exit", tree.generic_string()}).out);
    EXPECT_TRUE(document["plugin"].is_null()) << document.dump(1);
    EXPECT_EQ(document["rejected"]["path"], file);
    EXPECT_EQ(document["rejected"]["outcome"], "crashed");
}

// A file a scan quarantined is not mapped by info, but --isolated looks at it
// in a child, and a look-up by name goes past it there.
TEST(InfoIsolated, LooksAtAQuarantinedFileInAChild) {
    fs::path tree = TreeWithStoppers(WorkDir());
    std::string crash = (tree / "a" / "crash.dll").generic_string();
    // This scan has to come first, because it is what puts crash.dll under quarantine. Its status
    // is asserted, since the checks below mean nothing if the scan did not meet the rejected
    // files.
    ASSERT_EQ(RunPimgr({"scan", "--isolated", "--timeout", kLimit, tree.generic_string()}).status, 1);
    Outcome kept_out = RunPimgr({"info", crash});
    EXPECT_EQ(kept_out.status, 1);
    // Requires the message at position 0, so nothing may be printed before it. The word
    // quarantined shows that the file was kept out and not tried again.
    EXPECT_EQ(kept_out.err.find("pimgr info: " + crash + " does not load: quarantined: "), 0u) << kept_out.err;
    // Here the same file does get loaded, in a child, so the reason is now the crash itself.
    Outcome looked_at = RunPimgr({"info", "--isolated", crash});
    EXPECT_EQ(looked_at.status, 1);
    EXPECT_NE(looked_at.err.find("pimgr info: " + crash + " does not load: crashed while loading: "), std::string::npos)
        << looked_at.err;
    json by_name = json::parse(
        RunPimgr({"info", "--json", "--isolated", "--timeout", kLimit, "writer", tree.generic_string()}).out);
    EXPECT_EQ(by_name["plugin"]["name"], "writer");
    // The outcome must be the crash seen in this run, not the quarantine. If the entry is absent,
    // the map yields an empty string and the comparison fails.
    EXPECT_EQ(StoppedOutcomes(by_name)["crash.dll"], "crashed") << by_name.dump(1);
}

// A bare name is a plugin's even where the working directory holds a file of
// that name (here another plugin, "other"): only a path or a name in .dll is
// a file.
TEST(Info, ABareNameIsAPluginsNameNeverAFileOfThatName) {
    fs::path dir = WorkDir(), tree = dir / "tree", cwd = dir / "cwd";
    fs::path good = CopyFixture("good", tree / "good.dll");
    const std::string uuid = "6f1c2a8e-4b7d-4e0a-9c35-2d8f1b6a7e90";
    // Puts the plugin other under three file names: the name looked for, the UUID looked for, and
    // one ending in .DLL. The plugin that info shows then tells whether the argument was taken for
    // a file.
    for (const std::string &planted : {std::string("good"), uuid, std::string("other.DLL")}) {
        CopyFixture("other", cwd / planted);
    }
    // A bare name or UUID leads to good in the tree. A slash or the ending .dll, in either letter
    // case, makes the argument a file, so other is shown. The statuses follow from that: a file
    // that is not there is a usage error, 2, while a name nobody has is 1.
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string name;  // the plugin shown
        std::string err;
    } const cases[] = {
        {{"info", "good", tree.generic_string()}, 0, "good", ""},
        {{"info", uuid, tree.generic_string()}, 0, "good", ""},
        {{"info", "./good"}, 0, "other", ""},
        {{"info", "other.DLL"}, 0, "other", ""},
        {{"info", (cwd / "good").generic_string()}, 0, "other", ""},
        {{"info", "nosuch.dll"}, 2, "", "pimgr info: nosuch.dll: no such file"},
        {{"info", "./nosuch"}, 2, "", "pimgr info: ./nosuch: no such file"},
        {{"info", "nosuch", tree.generic_string()},
         1,
         "",
         "pimgr info: no plugin named nosuch in " + tree.generic_string()},
    };
    for (const auto &c : cases) {
        // Runs pimgr in the directory with the planted files, where a relative name would find
        // them.
        Outcome run = RunPimgr(c.arguments, RunIn{cwd, {}});
        std::string why = PimgrCommand(c.arguments) + "\n" + run.out + run.err;
        EXPECT_EQ(run.status, c.status) << why;
        if (!c.name.empty()) {
            EXPECT_TRUE(HasLine(run.out, "Name      " + c.name)) << why;
        }
        if (c.name == "good") {
            // Also checks the path, to make sure that the plugin came from the tree and not from
            // the working directory.
            EXPECT_TRUE(HasLine(run.out, "File      " + good.generic_string())) << why;
        }
        if (!c.err.empty()) {
            // Compares all the lines of standard error, so the reason must stand there alone.
            EXPECT_EQ(Lines(run.err), std::vector<std::string>{c.err}) << why;
        }
    }
}

// --- new -----------------------------------------------------------------------------

TEST(NewSteps, AreQuotedForTheShell) {
    // The blank in the directory name is the point: printed without quotes, the suggested commands
    // would fall into two words when pasted into a shell.
    fs::path dir = WorkDir() / "my dir";
    Outcome run = RunPimgr({"new", "echo", dir.generic_string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The shell's quotes: POSIX single quotes, Windows double quotes.
#ifdef _WIN32
    auto quoted = [](const std::string &word) { return "\"" + word + "\""; };
#else
    auto quoted = [](const std::string &word) { return "'" + word + "'"; };
#endif
    // The quotes go around the finished path, not around the directory alone, so /build stands
    // inside them.
    std::string build = quoted(dir.generic_string() + "/build");
    EXPECT_TRUE(HasLine(run.out, "  cmake --build " + build)) << run.out;
    EXPECT_TRUE(HasLine(run.out, "  pimgr check " + quoted(dir.generic_string() + "/build/echo.dll"))) << run.out;
    EXPECT_NE(run.out.find("cmake -S " + quoted(dir.generic_string()) + " -B " + build), std::string::npos) << run.out;
}

TEST(NewSteps, GiveTheSystemsReason) {
#ifdef _WIN32
    GTEST_SKIP() << "names a directory under /proc, which only Linux refuses to make";
#endif
    // The name itself is valid, so this is not a usage error. The directory cannot be made, which
    // gives status 1 and the system's own wording.
    Outcome run = RunPimgr({"new", "echo", "/proc/nope"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

// --- JSON ------------------------------------------------------------------------------

// The schema is the one JSON block after the marker in docs/pimgr.md.
json DocumentedSchema() {
    // Cuts the schema out of the documentation, so the text that users read is also what the test
    // enforces. The marker comment decides which JSON block is meant, in case the page has
    // several.
    std::string text = ReadAll(fs::path(DOCS_DIR) / "pimgr.md");
    std::size_t marker = text.find("<!-- pimgr-json-schema -->");
    std::size_t begin = text.find("```json\n", marker);
    // 8 is the length of the opening fence with its line break. If the fence was not found, the
    // sum wraps around to a small position, which does no harm because the next line rejects that
    // case.
    std::size_t end = text.find("\n```", begin + 8);
    // Returns a null value, which the calling test turns into a failure by asserting that the
    // schema is an object.
    if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos) return json();
    return json::parse(text.substr(begin + 8, end - begin - 8));
}

// Every entry of every list of files (at any depth) has path, outcome and
// detail, detail null or the fact; every warning has its kind and files.
std::string RecordProblems(const json &value, const std::string &at) {
    // Walks the document recursively and gathers the problems as text, with a path such as
    // "$.files[0]" in front. An empty result means that nothing was found, so one run can report
    // several faults together.
    std::string problems;
    if (value.is_array()) {
        for (std::size_t index = 0; index < value.size(); ++index)
            problems += RecordProblems(value[index], at + "[" + std::to_string(index) + "]");
        return problems;
    }
    if (!value.is_object()) return problems;
    for (const auto &[key, item] : value.items()) {
        std::string where = at + "." + key;
        // Warnings follow a rule of their own: a kind and at least one path. They are dealt with
        // here completely, hence the continue.
        if (key == "warnings") {
            for (const auto &warning : item) {
                // The order of the tests matters. contains has to come first, because reading an
                // absent key of a constant JSON object is undefined, and the && stops before that.
                bool whole = warning.contains("kind") && warning.contains("paths") && warning["paths"].is_array() &&
                             !warning["paths"].empty();
                if (!whole) problems += where + ": a warning without its kind and paths: " + warning.dump() + "\n";
            }
            continue;
        }
        // Lists that hold no files: messages, a warning's paths, and the
        // symbol names a file identity exports or fixes.
        bool of_files = key != "messages" && key != "paths" && key != "exports" && key != "known";
        if (item.is_array() && of_files) {
            for (const auto &record : item) {
                // An empty string is refused as detail, so null is the one way of saying that
                // there is nothing to tell.
                bool whole = record.is_object() && record.contains("path") && record.contains("outcome") &&
                             record.contains("detail") &&
                             (record["detail"].is_null() ||
                              (record["detail"].is_string() && !record["detail"].get<std::string>().empty()));
                if (!whole) problems += where + ": a record without path, outcome and detail: " + record.dump() + "\n";
            }
        }
        // Goes on into the value whatever its key, so lists of files deeper down are checked by
        // the same rule.
        problems += RecordProblems(item, where);
    }
    return problems;
}

TEST(JsonFormat, EveryDocumentFitsTheDocumentedSchema) {
    json schema = DocumentedSchema();
    ASSERT_TRUE(schema.is_object()) << "no schema in docs/pimgr.md";
    SchemaCheck check(schema);
    fs::path dir = WorkDir();
    fs::path tree = dir / "tree";
    CopyFixture("good", tree / "good.dll");
    CopyFixture("twin", tree / "sub" / "twin.dll");
    CopyFixture("no_exit", tree / "sub" / "no_exit.dll");
    CopyFixture("bad_uuid", tree / "sub" / "bad_uuid.dll");
    CopyFixture("plain", tree / "sub" / "plain.dll");
    // A name that is not UTF-8, where a file name can be one (not on Windows).
#ifdef _WIN32
    const std::string raw = "raw.dll";
#else
    // 0x9b alone is no valid UTF-8, because it is a byte that can only continue a character. JSON
    // text must be UTF-8, so such a name has to be converted somewhere on its way.
    const std::string raw = "raw\x9b.dll";
#endif
    CopyFixture("other", tree / raw);
    fs::path so = CopyFixture("good", dir / "good.so");
    CopyFixture("crash", dir / "bad" / "crash.dll");
    CopyFixture("crash_exit", dir / "bad" / "sub" / "crash_exit.dll");
    CopyFixture("hang", dir / "bad" / "h" / "hang.dll");
    CopyFixture("exits", dir / "bad" / "x" / "exits.dll");
    CopyFixture("good", dir / "same" / "good.dll");
    CopyFixture("namesake", dir / "same" / "namesake.dll");

    std::ofstream(tree / "sub" / "text.dll", std::ios::binary)
        << "a text file named like a plugin, which cannot be opened\n";
    // The runs are chosen to reach different shapes of document: a tree with rejections, an empty
    // directory, stopped files, a single plugin, several matches for one name and files with
    // warnings. Exit statuses are not compared, since several of these runs are meant to fail.
    const std::vector<std::vector<std::string>> runs = {
        {"scan", "--json", tree.generic_string()},
        {"scan", "--json", "--read-only", (dir / "empty").generic_string()},
        {"scan", "--json", "--isolated", "--timeout", "1", (dir / "bad").generic_string()},
        {"check", "--json", Fixture("good"), Fixture("no_exit"), Fixture("plain"), so.generic_string(),
         (tree / raw).generic_string(), (tree / "sub" / "text.dll").generic_string()},
        {"check", "--json", "--isolated", Fixture("crash"), Fixture("good")},
        {"info", "--json", Fixture("good")},
        {"info", "--json", Fixture("no_exit")},
        {"info", "--json", "good", tree.generic_string()},
        {"info", "--json", "good", (dir / "same").generic_string()},
        {"scan", "--json", (dir / "same").generic_string()},
        {"check", "--json", "--isolated", "--timeout", "1", Fixture("hang"), Fixture("exits")},
        {"info", "--json", "--isolated", "--timeout", "1", Fixture("crash")},
        {"info", "--json", "--isolated", "--timeout", "1", "good", (dir / "bad").generic_string()},
        {"info", "--json", "--isolated", "--timeout", "1", "good", (dir / "same").generic_string()},
        {"list", "--json", tree.generic_string()},
        {"list", "--json", (dir / "empty").generic_string()},
        {"check", "--json", Fixture("good"), Fixture("twin"), Fixture("upper"), Fixture("namesake")},
    };
    // The list above holds the path as text only, so the directory can be made here, as long as
    // that happens before the first run.
    fs::create_directories(dir / "empty");
    for (const auto &arguments : runs) {
        Outcome run = RunPimgr(arguments);
        json document = json::parse(run.out, nullptr, false);
        // Ends the test at the first output that is no JSON, showing both streams, because the
        // checks below need a document.
        ASSERT_FALSE(document.is_discarded()) << arguments[0] << ": " << run.out << run.err;
        // Both checks report by text, so comparing with an empty string prints the problems
        // themselves when it fails.
        EXPECT_EQ(check.Problems(document), "") << document.dump(1);
        EXPECT_EQ(RecordProblems(document, "$"), "") << document.dump(1);
    }
}

// --- big trees --------------------------------------------------------------------

// Two plugins named "good" under different UUIDs: a scan warns (in text,
// JSON and after --names), and info by that name lists both, status 2.
TEST(BigTrees, SharedNameIsWarnedAboutAndInfoListsEveryMatch) {
    fs::path dir = WorkDir();
    std::string first = CopyFixture("good", dir / "a" / "good.dll").generic_string();
    std::string second = CopyFixture("namesake", dir / "b" / "namesake.dll").generic_string();
    // The directory's listing order decides which comes first.
    auto warned = [&](const std::string &text) {
        // The sentence is the same in text and after --names; what varies is the order of the two
        // paths, so both orders are accepted.
        std::string prefix = "[warning] 2 plugins share the name good; a look-up by name finds the first only: ";
        return HasLine(text, prefix + first + " " + second) || HasLine(text, prefix + second + " " + first);
    };
    Outcome scan = RunPimgr({"scan", dir.generic_string()});
    // A shared name is no rejection: both plugins register, and the scan succeeds.
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_TRUE(warned(scan.out)) << scan.out;
    EXPECT_EQ(Lines(scan.out).back(), "2 plugins registered, 0 rejected.") << scan.out;
    json document = json::parse(RunPimgr({"scan", "--json", dir.generic_string()}).out);
    ASSERT_EQ(document["warnings"].size(), 1u) << document.dump(1);
    EXPECT_EQ(document["warnings"][0]["level"], "warning");
    EXPECT_EQ(document["warnings"][0]["kind"], "same_name");
    std::vector<std::string> paths = document["warnings"][0]["paths"];
    // Sorting removes the dependence on listing order. The expected pair is already sorted, as the
    // two paths first differ at the directories a and b.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{first, second}));
    Outcome names = RunPimgr({"scan", "--names", dir.generic_string()});
    // With --names the warning goes to standard error, because standard output is kept for the
    // names.
    EXPECT_TRUE(warned(names.err)) << names.err;

    Outcome info = RunPimgr({"info", "good", dir.generic_string()});
    // Status 2 says that the request was ambiguous. Nothing is printed on standard output, so
    // neither plugin can be mistaken for the answer.
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.out, "");
    EXPECT_TRUE(HasLine(info.err, "pimgr info: 2 plugins are named good; name one by its file or UUID:")) << info.err;
    EXPECT_NE(info.err.find(first), std::string::npos) << info.err;
    EXPECT_NE(info.err.find(second), std::string::npos) << info.err;
    // One of the offered ways out has to work: by its file, the second plugin is found although
    // the name is shared.
    Outcome by_file = RunPimgr({"info", second});
    EXPECT_EQ(by_file.status, 0) << by_file.err;
    json listed = json::parse(RunPimgr({"info", "--json", "good", dir.generic_string()}).out);
    EXPECT_EQ(listed["matches"].size(), 2u) << listed.dump(1);
    // plugin stays null, so a reader of the document cannot take the first match for the result.
    EXPECT_TRUE(listed["plugin"].is_null());
}

// Off a terminal there is no progress line: nothing rewrites a line.
TEST(BigTrees, NoProgressLineInAPipe) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    Outcome run = RunPimgr({"scan", dir.generic_string()});
    // A carriage return is what takes the cursor back to rewrite a line, so its absence shows that
    // there was no progress line.
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Loading"), std::string::npos) << run.err;
}

// On a terminal, standard error names each file as it is loaded, on one line
// rewritten in place and erased before anything else is printed.
TEST(BigTrees, ProgressLineOnATerminalNamesTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs script(1) to give pimgr a terminal";
#else
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to give pimgr a terminal";
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    // The capture is put beside the scanned directory, not in it, so that the tree holds nothing
    // but the plugin.
    fs::path seen_file = dir.parent_path() / (dir.filename().generic_string() + ".terminal");
    // Standard output goes to /dev/null: what remains is standard error alone.
    std::string inner = StateEnvironment() + PimgrCommand({"scan", dir.generic_string()}) + " >/dev/null";
    // The inner command is quoted as one word, so its own redirection is carried out inside the
    // terminal session. The outer redirection then catches what the terminal shows.
    std::string command = "script -qec " + Quote(inner) + " /dev/null >" + Quote(seen_file.generic_string()) + " 2>&1";
    // With -e, script passes on the status of its command, so 0 also says that the scan succeeded.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string seen = ReadAll(seen_file);
    // Removed by hand, before the assertions, because it lies outside the test's directory.
    fs::remove(seen_file);
    // The carriage return goes to the start of the line, and ESC [K erases from there to its end;
    // then comes the new text.
    std::string progress = "\r\033[KLoading " + (dir / "good.dll").generic_string();
    std::size_t at = seen.find(progress);
    ASSERT_NE(at, std::string::npos) << seen;
    // Searches behind the progress text, since the same sequence also introduces that text and
    // would otherwise be found again.
    EXPECT_NE(seen.find("\r\033[K", at + progress.size()), std::string::npos) << "the line is erased again: " << seen;
#endif
}

// --quiet prints problems and the summary, which is the last line.
TEST(BigTrees, QuietPrintsProblemsAndTheSummaryLast) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    CopyFixture("no_exit", dir / "no_exit.dll");
    Outcome run = RunPimgr({"scan", "--quiet", dir.generic_string()});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "1 plugin registered, 1 rejected.") << run.out;
    // good loads and has notices to give, so their absence shows that --quiet held them back.
    EXPECT_EQ(run.out.find("[notice]"), std::string::npos) << "no notice in --quiet: " << run.out;
    EXPECT_EQ(run.out.find("Registered:"), std::string::npos) << "no table in --quiet: " << run.out;
    EXPECT_EQ(run.out.find("Scanning"), std::string::npos) << run.out;
    // The rejected file and its reason must still be there, as --quiet is meant to leave out the
    // routine lines and not the problems.
    EXPECT_NE(run.out.find((dir / "no_exit.dll").generic_string() + ": incomplete"), std::string::npos) << run.out;
    Outcome full = RunPimgr({"scan", dir.generic_string()});
    // The summary is the same sentence without --quiet, so a script can read the last line in
    // either case.
    EXPECT_EQ(Lines(full.out).back(), "1 plugin registered, 1 rejected.") << full.out;
}

// --names sends no notices to standard error, only problems.
TEST(BigTrees, NamesSendsOnlyProblemsToStandardError) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    CopyFixture("no_exit", dir / "no_exit.dll");
    Outcome run = RunPimgr({"scan", "--names", dir.generic_string()});
    // The rejected plugin must not appear among the names, and nothing else may stand on standard
    // output.
    EXPECT_EQ(run.out, "good\n");
    EXPECT_EQ(run.err.find("[notice]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[error] Missing function <zqpExit>"), std::string::npos) << run.err;
}

// A name that is not UTF-8 shows U+FFFD where its bytes are not, and keeps
// the bytes as hex next to it.
TEST(JsonFormat, KeepsNamesThatAreNotUtf8Losslessly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names are UTF-16: no name holds bytes that are not UTF-8";
#endif
    fs::path dir = WorkDir();
    // Kept as a string of bytes, because the loop below has to encode the name exactly as it is on
    // disk.
    std::string path = dir.generic_string() + "/raw\x9b.dll";
    CopyFixture("good", path);
    Outcome run = RunPimgr({"scan", "--json", dir.generic_string()});
    json document = json::parse(run.out);
    ASSERT_EQ(document["plugins"].size(), 1u) << run.out;
    const json &plugin = document["plugins"][0];
    // The single byte 0x9b is replaced by U+FFFD, which is the three bytes EF BF BD in UTF-8. The
    // rest of the path stays as it is.
    EXPECT_EQ(plugin["path"], dir.generic_string() + "/raw\xef\xbf\xbd.dll");
    std::string hex;
    // unsigned char is needed: where char is signed, 0x9b would be negative and index the digits
    // wrongly. As it is, the high half gives 9 and the low half b.
    for (unsigned char byte : path) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    // The hex covers the whole path, not merely the bad byte, so the original name can be
    // recovered from this field alone.
    EXPECT_EQ(plugin["path_hex"], hex);
    // The plugin's name, good, is valid UTF-8, and a hex form is given just for a value that needs
    // one.
    EXPECT_FALSE(plugin.contains("name_hex"));
}

}  // namespace
