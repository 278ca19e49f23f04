// pimgr against hostile input: names and strings that try to reach the
// terminal, links in a directory pimgr new is to write to, and a
// plugin that leaves processes behind. The real binary, as a user runs it.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "run_pimgr.h"

namespace {

using namespace clitest;
using nlohmann::json;

// A byte a terminal acts on: C0 but the line ends pimgr writes, DEL, and the
// C1 range (raw, or as UTF-8 U+0080 to U+009F).
bool HasRawControl(const std::string &text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F)) {
            bool utf8_continuation = at > 0 && static_cast<unsigned char>(text[at - 1]) >= 0xC3;
            if (byte >= 0x80 && utf8_continuation) continue;
            return true;
        }
    }
    return false;
}

// --- Terminal injection ------------------------------------------------------

struct NameCase {
    const char *why;
    std::string name;   // the file's name, as bytes
    std::string shown;  // how pimgr's text output shows it
};

const NameCase kNameCases[] = {
    {"escape", "esc\x1b[31mred.dll", "esc\\x1b[31mred.dll"},
    {"line_break", "line\n[notice] Plugin <forged.dll> loaded.dll", "line\\n[notice] Plugin <forged.dll> loaded.dll"},
    {"carriage_return", "cr\rover.dll", "cr\\rover.dll"},
    {"tab", "tab\t.dll", "tab\\t.dll"},
    {"delete", "del\x7f.dll", "del\\x7f.dll"},
    {"c1_as_utf8",
     "csi\xc2\x9b"
     "31m.dll",
     "csi\\u009b31m.dll"},
    {"c1_raw_byte",
     "raw\x9b"
     "31m.dll",
     "raw\\x9b31m.dll"},
    {"bell", "bell\x07.dll", "bell\\x07.dll"},
    {"plain_utf8_kept", "r\xc3\xa9sum\xc3\xa9.dll", "r\xc3\xa9sum\xc3\xa9.dll"},
};

// Test names stay readable: the case's own name, not its bytes.
void PrintTo(const NameCase &value, std::ostream *out) { *out << value.why; }

class HostileFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostileFileName, IsEscapedInEveryTextLine) {
    fs::path dir = WorkDir();
    std::string file = dir.string() + "/" + GetParam().name;
    CopyFixture("good", file);
    std::string shown = dir.string() + "/" + GetParam().shown;
    Outcome check = RunPimgr({"check", file});
    EXPECT_FALSE(HasRawControl(check.out)) << check.out;
    std::vector<std::string> lines = Lines(check.out);
    ASSERT_GE(lines.size(), 2u) << check.err;
    // What the file says of itself, then the verdict: both name it escaped.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(": read from the file: ")), shown);
    EXPECT_EQ(lines[1].substr(0, lines[1].find(" (")), shown + ": loaded");
    EXPECT_TRUE(HasLine(check.out, "    [notice] Plugin <" + shown + "> loaded.")) << check.out;
    EXPECT_FALSE(HasLine(check.out, "[notice] Plugin <forged.dll> loaded.")) << check.out;

    Outcome scan = RunPimgr({"scan", dir.string()});
    EXPECT_FALSE(HasRawControl(scan.out)) << scan.out;
    EXPECT_TRUE(HasLine(scan.out, "[notice] Plugin <" + shown + "> loaded.")) << scan.out;
}

INSTANTIATE_TEST_SUITE_P(Names, HostileFileName, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.why); });

// Identity strings and a plugin's own message carry escapes, a raw C1 byte and
// a line break followed by a forged manager line.
TEST(HostileText, IdentityAndMessagesAreEscapedInText) {
    fs::path dir = WorkDir();
    CopyFixture("hostile", dir / "hostile.dll");
    const char *forged = "[notice] Plugin <forged.dll> loaded.";
    for (const auto &arguments :
         std::vector<std::vector<std::string>>{{"check", (dir / "hostile.dll").string()},
                                               {"check", "--isolated", (dir / "hostile.dll").string()},
                                               {"scan", dir.string()}}) {
        Outcome run = RunPimgr(arguments);
        EXPECT_EQ(run.status, 0) << arguments[0] << run.err;
        EXPECT_FALSE(HasRawControl(run.out)) << run.out;
        EXPECT_FALSE(HasLine(run.out, forged)) << run.out;
        EXPECT_FALSE(HasLine(run.out, std::string("    ") + forged)) << run.out;
        EXPECT_NE(run.out.find("hostile\\x1b[2J\\n[notice] Plugin <forged.dll> loaded."), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("vendor\\x1b]0;owned\\x07"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("1.0\\x9b31m"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\\x1b[31mred\\n[notice]"), std::string::npos) << run.out;
    }
}

// JSON already escapes control characters itself: its strings stay the plugin's own.
TEST(HostileText, JsonKeepsTheStringsAsTheyAre) {
    fs::path dir = WorkDir();
    CopyFixture("hostile", dir / "hostile.dll");
    Outcome run = RunPimgr({"scan", "--json", dir.string()});
    json document = json::parse(run.out);
    ASSERT_EQ(document["plugins"].size(), 1u) << run.out;
    EXPECT_EQ(document["plugins"][0]["name"], "hostile\x1b[2J\n[notice] Plugin <forged.dll> loaded.");
    EXPECT_EQ(document["plugins"][0]["vendor"], "vendor\x1b]0;owned\x07");
}

// DEL and the C1 controls reach no terminal raw through --json either: they
// are \u escapes, which a JSON reader reads back as the same characters.
TEST(HostileText, JsonEscapesDeleteAndC1Controls) {
    fs::path dir = WorkDir();
    const std::string csi =
                          "csi\xc2\x9b"
                          "2J.dll",
                      del = "del\x7f.dll", wide = "Größe.dll";
    for (const std::string &name : {csi, del, wide}) CopyFixture("good", dir / name);
    struct {
        std::vector<std::string> arguments;
        std::string file;  // the one it reports on
    } const cases[] = {
        {{"check", "--json", (dir / csi).string()}, csi},       {{"check", "--json", (dir / del).string()}, del},
        {{"info", "--json", (dir / csi).string()}, csi},        {{"scan", "--json", "--read-only", dir.string()}, csi},
        {{"scan", "--json", "--read-only", dir.string()}, del},
    };
    for (const auto &c : cases) {
        Outcome run = RunPimgr(c.arguments);
        std::string why = PimgrCommand(c.arguments);
        EXPECT_FALSE(HasRawControl(run.out)) << why << "\n" << run.out;
        std::string escape = c.file == csi ? "csi\\u009b2J.dll" : "del\\u007f.dll";
        EXPECT_NE(run.out.find(escape), std::string::npos) << why << "\n" << run.out;
        json document = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << why << "\n" << run.out;
        EXPECT_NE(document.dump().find((dir / c.file).string()), std::string::npos) << why << ": read back the same";
    }
    Outcome scan = RunPimgr({"scan", "--json", "--read-only", dir.string()});
    EXPECT_NE(scan.out.find((dir / wide).string()), std::string::npos) << "other text stays UTF-8\n" << scan.out;
}

// --- pimgr new and links ------------------------------------------------------

// Names that exist in any form are refused, a dangling link included (it
// would otherwise create its target).
TEST(NewProject, RefusesADirectoryHoldingALink) {
    fs::path dir = WorkDir();
    fs::create_directories(dir / "project");
    fs::create_symlink(dir / "created-elsewhere", dir / "project" / "echo.c");
    Outcome run = RunPimgr({"new", "echo", (dir / "project").string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_FALSE(fs::exists(dir / "created-elsewhere"));
    EXPECT_FALSE(fs::exists(dir / "project" / "CMakeLists.txt"));
}

// --- check --isolated and the processes a plugin leaves ------------------------

bool IsRunning(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    // A zombie is gone in all but name.
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

struct TreeCase {
    const char *fixture;
    std::vector<std::string> options;
    std::string verdict;
};

void PrintTo(const TreeCase &value, std::ostream *out) { *out << value.fixture; }

class IsolatedChildTree : public ::testing::TestWithParam<TreeCase> {};

// The plugin starts a daemon in a session of its own (out of any process
// group pimgr could kill) and then either returns or hangs.
TEST_P(IsolatedChildTree, EndsWithTheVerdict) {
    fs::path pid_file = WorkDir() / "daemon.pid";
    std::vector<std::string> arguments{"check", "--isolated"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    arguments.push_back(Fixture(GetParam().fixture));
    Outcome run = RunPimgr(arguments, RunIn{{}, {{"CLI_FIXTURE_PID_FILE", pid_file.string()}}});
    std::string text = ReadAll(pid_file);
    ASSERT_FALSE(text.empty()) << "the fixture started no daemon\n" << run.out << run.err;
    pid_t daemon = static_cast<pid_t>(std::stol(text));
    bool running = IsRunning(daemon);
    if (running) kill(daemon, SIGKILL);
    EXPECT_FALSE(running) << "the plugin's daemon outlived pimgr check --isolated";
    EXPECT_TRUE(HasLine(run.out, Fixture(GetParam().fixture) + ": " + GetParam().verdict)) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, IsolatedChildTree,
    ::testing::Values(TreeCase{"daemon_hang", {"--timeout", "1"}, "did not finish loading within 1 s"},
                      TreeCase{"daemon",
                               {},
                               "loaded (daemon 1.0.0, cli fixtures, "
                               "7c4d2b98-1e63-4a5f-8d07-b2a9e61f3c45)"}),
    [](const auto &info) { return std::string(info.param.fixture); });

}  // namespace
