// check and info load plugin code in child processes by default: a plugin
// that crashes or hangs, even in its constructor, is a verdict, never the end
// of pimgr; --in-process keeps the load in pimgr's own process.
#include <nlohmann/json.hpp>

#include "run_pimgr.h"

namespace {

using namespace clitest;
using nlohmann::json;

// pimgr's status when it dies of the crash fixtures' invalid write itself.
#ifdef _WIN32
constexpr int kDiedOfInvalidWrite = static_cast<int>(0xC0000005u);
#else
constexpr int kDiedOfInvalidWrite = 128 + 11;
#endif

// Long enough for a crash to be reported as one (Wine starts its debugger on
// a crash, which takes seconds on a busy machine), short enough for a hang.
// Under Wine the hangs are left out (a full limit each).
// Windows' loader catches a fault in a library's start-up code and fails the
// load ("could not open"), so there a constructor's crash ends no process:
// the crash in zqpInit stands for it.
#ifdef _WIN32
const std::string kLimit = "30";
constexpr bool kWithHang = false;
constexpr char kMapCrasher[] = "crash";
#else
const std::string kLimit = "1";
constexpr bool kWithHang = true;
constexpr char kMapCrasher[] = "crash_on_map";
#endif

struct StopperCase {
    const char *fixture;
    std::string verdict;  // the text after "<file>: "
};

std::vector<StopperCase> StopperCases() {
    std::vector<StopperCase> cases{
        {"crash", std::string("crashed while loading: ") + kInvalidWriteCrash},
        {"exits", "ended while loading with exit status 0"},
    };
    if (kWithHang) {
        cases.push_back({"crash_on_map", std::string("crashed while loading: ") + kInvalidWriteCrash});
        cases.push_back({"hang_on_map", "did not finish loading within 1 s"});
        cases.push_back({"hang", "did not finish loading within 1 s"});
    }
    return cases;
}

class CheckByDefault : public ::testing::TestWithParam<StopperCase> {};

// The verdict, then the next file is still checked; status 1.
TEST_P(CheckByDefault, ReportsAFileThatStopsItsChildAndGoesOn) {
    std::string file = Fixture(GetParam().fixture);
    Outcome run = RunPimgr({"check", "--timeout", kLimit, file, Fixture("good")});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, file + ": " + GetParam().verdict)) << run.out << run.err;
    EXPECT_NE(run.out.find(Fixture("good") + ": loaded"), std::string::npos) << run.out;

    json document = json::parse(RunPimgr({"check", "--json", "--timeout", kLimit, file}).out);
    EXPECT_EQ(document["isolated"], true);
    EXPECT_EQ(document["files"][0]["note"], GetParam().verdict) << document.dump();
}

// info of a file that stops its child says so, with status 1.
TEST_P(CheckByDefault, InfoOfTheFileSaysItDoesNotLoad) {
    std::string file = Fixture(GetParam().fixture);
    Outcome run = RunPimgr({"info", "--timeout", kLimit, file});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.err, "pimgr info: " + file + " does not load: " + GetParam().verdict)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckByDefault, ::testing::ValuesIn(StopperCases()),
                         [](const auto &info) { return std::string(info.param.fixture); });

// A plugin looked up by name is shown, whatever other files of the tree do
// to the children on the way; each of those is named on standard error.
TEST(InfoByDefault, ShowsAPluginPastUnrelatedFilesThatCrashOrHang) {
    fs::path tree = WorkDir() / "tree";
    fs::create_directories(tree / "sub");
    fs::copy_file(Fixture(kMapCrasher), tree / "crash_on_map.dll");
    if (kWithHang) fs::copy_file(Fixture("hang_on_map"), tree / "hang_on_map.dll");
    fs::copy_file(Fixture("good"), tree / "sub" / "good.dll");
    Outcome run = RunPimgr({"info", "--timeout", kLimit, "good", tree.generic_string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "Name      good")) << run.out << run.err;
    std::string crashed = "pimgr info: " + (tree / "crash_on_map.dll").generic_string() +
                          ": crashed while loading: " + kInvalidWriteCrash;
    EXPECT_TRUE(HasLine(run.err, crashed)) << run.err;
    std::string hung =
        "pimgr info: " + (tree / "hang_on_map.dll").generic_string() + ": did not finish loading within 1 s";
    EXPECT_TRUE(!kWithHang || HasLine(run.err, hung)) << run.err;
}

// --in-process maps the file in pimgr itself: the crash is pimgr's own.
TEST(InProcess, MapsTheFileInPimgrsOwnProcess) {
    for (const char *command : {"check", "info"}) {
        Outcome run = RunPimgr({command, "--in-process", Fixture(kMapCrasher)});
        EXPECT_EQ(run.status, kDiedOfInvalidWrite) << command << "\n" << run.out << run.err;
    }
    Outcome good = RunPimgr({"check", "--in-process", "--json", Fixture("good")});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(json::parse(good.out)["isolated"], false);
}

}  // namespace
