// pimgr list: the identity of every plugin file of a tree read from the
// files alone, and what a scan would decide before mapping each; and check
// and info on a file built for another platform, judged without mapping.
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "run_pimgr.h"

namespace {

using clitest::Fixture;
using clitest::HasLine;
using clitest::Outcome;
using clitest::RunPimgr;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kGoodUuid = "6f1c2a8e-4b7d-4e0a-9c35-2d8f1b6a7e90";

fs::path CopyFixture(const std::string &fixture, const fs::path &to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(Fixture(fixture), to);
    return to;
}

// A copy of a fixture that claims another machine in its header: ELF's
// e_machine set to AArch64, PE's file header machine to ARM64. Nothing else
// changes, so only the format tells it from the original.
fs::path ForeignCopy(const std::string &fixture, const fs::path &to) {
    std::string bytes = clitest::ReadAll(Fixture(fixture));
    std::size_t machine = 18;  // ELF: e_machine
    unsigned code = 183;       // EM_AARCH64
    if (bytes.compare(0, 2, "MZ") == 0) {
        machine = static_cast<unsigned char>(bytes[0x3c]) | static_cast<unsigned char>(bytes[0x3d]) << 8;
        machine += 4;   // after "PE\0\0"
        code = 0xaa64;  // IMAGE_FILE_MACHINE_ARM64
    }
    bytes[machine] = static_cast<char>(code & 0xff);
    bytes[machine + 1] = static_cast<char>(code >> 8);
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << bytes;
    return to;
}

std::string ForeignPlatform() {
    return clitest::ReadAll(Fixture("good")).compare(0, 2, "MZ") == 0 ? "Windows ARM64" : "Linux AArch64";
}

// Files before subdirectories, depth first: the order of a scan.
fs::path ListedTree(const fs::path &dir) {
    fs::path tree = dir / "tree";
    CopyFixture("good", tree / "good.dll");
    CopyFixture("twin", tree / "later" / "twin.dll");
    CopyFixture("bad_uuid", tree / "later" / "bad.dll");
    CopyFixture("no_exit", tree / "later" / "no_exit.dll");
    CopyFixture("plain", tree / "later" / "plain.dll");
    ForeignCopy("other", tree / "later" / "foreign.dll");
    std::ofstream(tree / "later" / "text.dll") << "not a library";
    std::ofstream(tree / "later" / "readme.txt") << "not a plugin file name";
    return tree;
}

std::string Path(const fs::path &path) { return path.generic_string(); }

TEST(List, JsonSaysWhatAScanWouldDecideBeforeMappingEachFile) {
    fs::path tree = ListedTree(clitest::WorkDir());
    Outcome run = RunPimgr({"list", "--json", Path(tree)});
    ASSERT_EQ(run.status, 0) << run.err;
    json document = json::parse(run.out);
    EXPECT_EQ(document["format"], 3);
    EXPECT_EQ(document["command"], "list");
    std::map<std::string, json> files;
    for (const json &file : document["files"]) {
        for (const char *key : {"path", "outcome", "detail"}) EXPECT_TRUE(file.contains(key)) << file;
        files[fs::path(file["path"].get<std::string>()).filename().string()] = file;
    }
    ASSERT_EQ(files.size(), 7u) << run.out;
    EXPECT_EQ(document["files"][0]["path"], Path(tree / "good.dll")) << "files before subdirectories";

    EXPECT_EQ(files["good.dll"]["outcome"], "candidate");
    EXPECT_TRUE(files["good.dll"]["detail"].is_null());
    EXPECT_EQ(files["good.dll"]["identity"],
              (json{{"vendor", "cli fixtures"},
                    {"name", "good"},
                    {"uuid", kGoodUuid},
                    {"version", "1.0.0"},
                    {"known", {"zqpVendor", "zqpIDString", "zqpUUIDString", "zqpVersion"}},
                    {"exports", {"zqpVendor", "zqpIDString", "zqpUUIDString", "zqpVersion", "zqpInit", "zqpExit"}},
                    {"format", files["good.dll"]["identity"]["format"]},
                    {"loadable", true}}));
    EXPECT_EQ(files["twin.dll"]["outcome"], "duplicate_uuid");
    EXPECT_EQ(files["twin.dll"]["detail"], Path(tree / "good.dll"));
    EXPECT_EQ(files["bad.dll"]["outcome"], "bad_uuid");
    EXPECT_EQ(files["bad.dll"]["detail"], "not-a-uuid");
    EXPECT_EQ(files["no_exit.dll"]["outcome"], "incomplete");
    EXPECT_EQ(files["no_exit.dll"]["detail"], "zqpExit");
    EXPECT_EQ(files["plain.dll"]["outcome"], "not_a_plugin");
    EXPECT_EQ(files["foreign.dll"]["outcome"], "other_platform");
    EXPECT_EQ(files["foreign.dll"]["detail"], "built for " + ForeignPlatform() + ": not loaded here");
    EXPECT_EQ(files["foreign.dll"]["identity"]["loadable"], false);
    EXPECT_EQ(files["text.dll"]["outcome"], "open_failed");
    EXPECT_TRUE(files["text.dll"]["identity"].is_null());
    EXPECT_EQ(document["counts"]["files"], 7);
    EXPECT_EQ(document["counts"]["candidate"], 1);
}

TEST(List, TextGivesOneLinePerFileAndASummary) {
    fs::path tree = ListedTree(clitest::WorkDir());
    Outcome run = RunPimgr({"--color=never", "list", Path(tree)});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string identity = " (good 1.0.0, cli fixtures, " + kGoodUuid + ")";
    EXPECT_TRUE(HasLine(run.out, Path(tree / "good.dll") + ": candidate" + identity)) << run.out;
    EXPECT_TRUE(HasLine(run.out, Path(tree / "later" / "twin.dll") + ": UUID already taken by " +
                                     Path(tree / "good.dll") + " (twin 1.0.0, cli fixtures, " + kGoodUuid + ")"))
        << run.out;
    EXPECT_NE(
        run.out.find(Path(tree / "later" / "foreign.dll") + ": built for " + ForeignPlatform() + ": not loaded here"),
        std::string::npos)
        << run.out;
    EXPECT_TRUE(HasLine(run.out,
                        "7 files, 1 bad_uuid, 1 candidate, 1 duplicate_uuid, 1 incomplete, 1 not_a_plugin, "
                        "1 open_failed, 1 other_platform"))
        << run.out;
}

// No file's code runs: a plugin that crashes as soon as it is mapped is
// listed like any other, and pimgr lives on.
TEST(List, RunsNoCodeOfTheFiles) {
    fs::path tree = clitest::WorkDir() / "tree";
    CopyFixture("crash_on_map", tree / "crash.dll");
    Outcome run = RunPimgr({"list", "--json", Path(tree)});
    ASSERT_EQ(run.status, 0) << run.err;
    json document = json::parse(run.out);
    ASSERT_EQ(document["files"].size(), 1u);
    EXPECT_EQ(document["files"][0]["outcome"], "candidate");
    EXPECT_EQ(document["files"][0]["identity"]["name"], "crash_on_map");
}

TEST(List, MissingDirectoryIsAUsageError) {
    Outcome run = RunPimgr({"list", Path(clitest::WorkDir() / "missing")});
    EXPECT_EQ(run.status, 2);
}

// check and info show what the file says of itself, and judge a file of
// another platform from that alone.
TEST(CheckAndInfo, ShowTheFilesIdentityAndJudgeAForeignFileWithoutMapping) {
    fs::path foreign = ForeignCopy("other", clitest::WorkDir() / "foreign.dll");
    Outcome check = RunPimgr({"--color=never", "check", Path(foreign)});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(HasLine(
        check.out, Path(foreign) + ": rejected (could not open: built for " + ForeignPlatform() + ": not loaded here)"))
        << check.out;
    Outcome good = RunPimgr({"--color=never", "check", Fixture("good")});
    EXPECT_EQ(good.status, 0);
    EXPECT_NE(good.out.find(Fixture("good") + ": read from the file: good 1.0.0, cli fixtures, " + kGoodUuid),
              std::string::npos)
        << good.out;

    Outcome info = RunPimgr({"info", "--json", Path(foreign)});
    EXPECT_EQ(info.status, 1);
    json document = json::parse(info.out);
    EXPECT_EQ(document["rejected"]["outcome"], "open_failed");
    EXPECT_EQ(document["rejected"]["detail"], "built for " + ForeignPlatform() + ": not loaded here");
    EXPECT_EQ(document["file_identity"]["loadable"], false);
    Outcome info_text = RunPimgr({"info", Fixture("good")});
    EXPECT_EQ(info_text.status, 0);
    EXPECT_EQ(info_text.out.rfind("From file", 0), 0u) << "the file's identity comes first:\n" << info_text.out;
}

}  // namespace
