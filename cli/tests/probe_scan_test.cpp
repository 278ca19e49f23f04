// pimgr scan with the probe: a file that crashes as soon as it is mapped is
// quarantined on the first start instead of killing pimgr, whenever the scan
// keeps a journal; pimgr quarantine lists it by its absolute path from any
// directory. The real binary, each test with a state directory of its own.
#include <nlohmann/json.hpp>

#include "run_pimgr.h"

namespace {

using namespace clitest;
using nlohmann::json;

constexpr char kProbeCrash[] = "crashed in the probe: signal 11";

// A tree of a good plugin and one whose constructor crashes, scanned from
// its parent by a relative path.
fs::path CrasherTree() {
    fs::path work = WorkDir();
    CopyFixture("good", work / "tree" / "good.dll");
    CopyFixture("crash_on_map", work / "tree" / "sub" / "crash_on_map.dll");
    return work;
}

RunIn In(const fs::path &directory) { return RunIn{directory, {}}; }

TEST(ScanProbe, FirstStartQuarantinesACrasherAndEndsWithStatusOne) {
    fs::path work = CrasherTree();
    Outcome run = RunPimgr({"scan", "tree"}, In(work));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "  tree/sub/crash_on_map.dll: quarantined: " + std::string(kProbeCrash))) << run.out;
    EXPECT_TRUE(HasLine(run.out, "1 plugin registered, 1 rejected.")) << run.out;
    EXPECT_EQ(run.err, "");

    // From another directory, the entry is still there, by its absolute path.
    std::string absolute = (work / "tree" / "sub" / "crash_on_map.dll").string();
    Outcome listed = RunPimgr({"quarantine"}, In("/"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Lines(listed.out),
              (std::vector<std::string>{"1 file quarantined (crash journal " + JournalFile().string() + "):",
                                        "  " + absolute + ": " + kProbeCrash}));
    // And the next scan from there keeps it out without a probe's crash.
    Outcome again = RunPimgr({"scan", (work / "tree").string(), "--json"}, In("/"));
    EXPECT_EQ(again.status, 1) << again.err;
    json document = json::parse(again.out);
    ASSERT_EQ(document["rejected"].size(), 1u) << again.out;
    EXPECT_EQ(document["rejected"][0]["outcome"], "quarantined");
    EXPECT_EQ(document["rejected"][0]["detail"], kProbeCrash);
    EXPECT_EQ(document["counts"]["registered"], 1);

    Outcome cleared = RunPimgr({"quarantine", "--clear", "sub/crash_on_map.dll"}, In(work / "tree"));
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(Lines(cleared.out), std::vector<std::string>{"Cleared " + absolute});
}

// Without a journal, or with the probe turned off or not to be had, the
// crasher is mapped in pimgr itself, which dies of it.
TEST(ScanProbe, NoProbeWithoutJournalOrWhenTurnedOffOrMissing) {
    struct {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string err;
    } const cases[] = {
        {"--no-probe", {"--no-probe"}, {}, ""},
        {"--no-journal", {"--no-journal"}, {}, ""},
        {"--read-only", {"--read-only"}, {}, ""},
        {"no helper",
         {},
         {{"PIMGR_PROBE_HELPER", "/nonexistent/zqprobe"}},
         "pimgr scan: the probe helper /nonexistent/zqprobe cannot be used: "},
    };
    for (const auto &c : cases) {
        fs::path work = CrasherTree();
        fs::remove_all(StateDir());
        std::vector<std::string> arguments{"scan", "tree"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Outcome run = RunPimgr(arguments, RunIn{work, c.environment});
        EXPECT_GT(run.status, 1) << c.what << ": pimgr dies of the file\n" << run.out << run.err;
        EXPECT_EQ(run.out.find("crashed in the probe"), std::string::npos) << c.what << "\n" << run.out;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.what << "\n" << run.err;
            EXPECT_NE(run.err.find("PIMGR_PROBE_HELPER"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("--no-probe"), std::string::npos) << run.err;
        }
    }
}

// A file the scan quarantined is not mapped by check or info (mapping it
// kills pimgr: status 1 shows it was not), and each says why; check
// --isolated still looks at it, in a child.
TEST(ScanProbe, CheckAndInfoSayAFileIsQuarantinedInsteadOfMappingIt) {
    fs::path work = CrasherTree();
    ASSERT_EQ(RunPimgr({"scan", "tree"}, In(work)).status, 1);
    std::string file = (work / "tree" / "sub" / "crash_on_map.dll").string();
    std::string quarantined = "quarantined: " + std::string(kProbeCrash);
    struct {
        std::vector<std::string> arguments;
        std::string out, err;
    } const cases[] = {
        {{"check", file},
         file + ": quarantined (" + kProbeCrash + "; not mapped: check --isolated looks at it in a child)",
         ""},
        {{"info", file}, "", "pimgr info: " + file + " does not load: " + quarantined},
        {{"check", "--isolated", file}, file + ": crashed while loading: signal 11", ""},
    };
    for (const auto &c : cases) {
        Outcome run = RunPimgr(c.arguments, In("/"));
        EXPECT_EQ(run.status, 1) << PimgrCommand(c.arguments) << "\n" << run.out << run.err;
        EXPECT_TRUE(c.out.empty() || HasLine(run.out, c.out)) << run.out;
        EXPECT_TRUE(c.err.empty() || HasLine(run.err, c.err)) << run.err;
    }
    // info by name scans the tree in pimgr's own process: the quarantined
    // file is kept out there too, and the plugin asked for is found.
    Outcome by_name = RunPimgr({"info", "good", (work / "tree").string()}, In("/"));
    EXPECT_EQ(by_name.status, 0) << by_name.out << by_name.err;
    for (const char *command : {"check", "info"}) {
        Outcome run = RunPimgr({command, "--json", file});
        EXPECT_EQ(run.status, 1) << command << "\n" << run.err;
        json document = json::parse(run.out);
        json entry = std::string(command) == "check" ? document["files"][0] : document["rejected"];
        EXPECT_EQ(entry["outcome"], "quarantined") << run.out;
        EXPECT_EQ(entry["detail"], kProbeCrash) << run.out;
    }
}

// Whether the probe is on, and with which helper or why not: a line before
// the first file for people, "probe" for scripts. The library's own notice
// of the helper is taken into these, not shown as a message.
TEST(ScanProbe, SaysWhetherItIsOnWithTheHelperOrWhyNot) {
    fs::path work = WorkDir();
    CopyFixture("good", work / "tree" / "good.dll");
    std::string tree = (work / "tree").string();
    const char *helper = std::getenv("PIMGR_PROBE_HELPER");
    const std::string ours = helper != nullptr ? helper : PROBE_HELPER;
    struct {
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> environment;
        bool on;
        std::string helper;  // empty: null
        std::string reason;  // the start of it; empty: null
    } const cases[] = {
        {{}, {}, true, ours, ""},
        {{"--no-probe"}, {}, false, "", "turned off with --no-probe"},
        {{"--no-journal"}, {}, false, "", "--no-journal"},
        {{"--read-only"}, {}, false, "", "--read-only"},
        {{"--isolated"}, {}, false, "", "--isolated"},
        {{}, {{"PIMGR_PROBE_HELPER", "/nonexistent/zqprobe"}}, false, "/nonexistent/zqprobe", "?"},
    };
    for (const auto &c : cases) {
        fs::remove_all(StateDir());
        std::vector<std::string> arguments{"scan", "--json", tree};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Outcome run = RunPimgr(arguments, RunIn{{}, c.environment});
        std::string why = PimgrCommand(arguments) + "\n" + run.out + run.err;
        json probe = json::parse(run.out)["probe"];
        EXPECT_EQ(probe["on"], c.on) << why;
        if (c.helper.empty()) EXPECT_TRUE(probe["helper"].is_null()) << why;
        else EXPECT_EQ(probe["helper"], c.helper) << why;
        if (c.on) EXPECT_TRUE(probe["reason"].is_null()) << why;
        else if (c.reason == "?") EXPECT_FALSE(probe["reason"].get<std::string>().empty()) << why;
        else EXPECT_EQ(probe["reason"].get<std::string>().find(c.reason), 0u) << why;
        EXPECT_EQ(run.out.find("Probe helper <"), std::string::npos) << "a notice of the library's, not a message\n"
                                                                     << why;

        arguments.erase(arguments.begin() + 1);
        Outcome text = RunPimgr(arguments, RunIn{{}, c.environment});
        std::vector<std::string> lines = Lines(text.out);
        ASSERT_GE(lines.size(), 2u) << text.out;
        std::string said =
            c.on ? "Probe: on (" + c.helper + ")" : "Probe: off (" + probe["reason"].get<std::string>() + ")";
        EXPECT_EQ(lines[1], said) << text.out;
        EXPECT_EQ(text.out.find("Probe helper <"), std::string::npos) << text.out;
    }
}

TEST(ScanProbe, HelpNamesTheHelperVariableAndNoProbe) {
    Outcome help = RunPimgr({"help", "scan"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("PIMGR_PROBE_HELPER"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--no-probe"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Probe: on (HELPER)"), std::string::npos) << help.out;
}

}  // namespace
