// Settings persist from one run of a host to the next: each run is a process
// of its own, and the plugin's .ini file is all that carries over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqtest.h"
#include "zqtest_platform.h"

namespace {

// Runs the host program on plugin with the arguments, as a process of its
// own; its output with the line ends as this platform's C library writes
// them, turned back into "\n".
zqtest::ProgramRun RunHost(const std::string &plugin, const std::vector<std::string> &arguments = {}) {
    std::vector<std::string> all{plugin};
    all.insert(all.end(), arguments.begin(), arguments.end());
    zqtest::ProgramRun run = zqtest::RunProgram(ZQ_SETTINGS_HOST, all);
    run.output = zqtest::FromTextOutput(run.output);
    return run;
}

class Persistence : public ::testing::Test {
protected:
    void SetUp() override { plugin_ = dir_.AddFixture("keeper", "plugins/keeper.dll"); }
    std::filesystem::path Ini() const { return dir_.Path() / "plugins" / "keeper.ini"; }

    zqtest::ScratchDir dir_;
    std::string plugin_;
};

TEST_F(Persistence, DefaultsAreStoredAndReadBackByTheNextRunKeepingHandEdits) {
    zqtest::ProgramRun first = RunHost(plugin_);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output, "colour=blue\nwidth=640\nheight=480\nexit stored=1\n");
    EXPECT_EQ(zqtest::ReadFile(Ini()), zqtest::InNewFileForm("[keeper]\ncolour=blue\nlast_exit=clean\n\n"
                                                             "[keeper.window]\nwidth=640\nheight=480\n"));

    // A person edits the file between the runs.
    zqtest::WriteFile(Ini(),
                      "; my notes\n[keeper]\ncolour = red\nlast_exit=clean\nmine=kept\n\n"
                      "[keeper.window]\nwidth=1024\nheight=480\n");
    zqtest::ProgramRun second = RunHost(plugin_);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "colour=red\nwidth=1024\nheight=480\nexit stored=1\n");
    // Nothing changed in memory, so the file is left exactly as the person wrote it.
    EXPECT_EQ(zqtest::ReadFile(Ini()),
              "; my notes\n[keeper]\ncolour = red\nlast_exit=clean\nmine=kept\n\n"
              "[keeper.window]\nwidth=1024\nheight=480\n");

    zqtest::ProgramRun third = RunHost(plugin_, {"set", "-", "last_exit", "again"});
    ASSERT_EQ(third.status, 0) << third.output;
    EXPECT_EQ(zqtest::ReadFile(Ini()),
              "; my notes\n[keeper]\ncolour = red\nlast_exit=clean\nmine=kept\n\n"
              "[keeper.window]\nwidth=1024\nheight=480\n");
}

TEST_F(Persistence, UnloadedPluginsFileStaysByteForByte) {
    const std::string original = "; hand made\r\n[keeper]\r\ncolour=green\r\n";
    zqtest::WriteFile(Ini(), original);
    zqtest::ProgramRun run = RunHost(plugin_, {"--unload", "set", "-", "colour", "purple", "set", "extra", "k", "v"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(zqtest::ReadFile(Ini()), original);
}

// A host that ends without PIMGR_Exit: the manager runs nothing of its own
// when its library goes away with the process, so no zqpExit runs and the
// defaults added in memory are never written.
TEST_F(Persistence, HostEndingWithoutExitRunsNoExitAndWritesNothing) {
    zqtest::ProgramRun run = RunHost(plugin_, {"--no-exit", "set", "-", "colour", "red"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "colour=blue\nwidth=640\nheight=480\nset colour=1\n");
    EXPECT_FALSE(std::filesystem::exists(Ini()));
}

// Values holding the format's own characters, blanks at either end and 8-bit
// bytes come back exactly in a new process.
TEST_F(Persistence, AwkwardValuesRoundTripExactly) {
    const std::vector<std::string> values = {
        "a;b#c=d",    "; leading semicolon",  "# leading hash",
        "\"quoted\"", "  padded  ",           "\t tab \t",
        "x=y=z",      "caf\xc3\xa9 \xff\x80", "\"",
        "",           "[not a section]",      "trailing quote\"",
    };
    std::vector<std::string> set_args, get_args;
    for (size_t i = 0; i < values.size(); ++i) {
        std::string key = "value" + std::to_string(i);
        set_args.insert(set_args.end(), {"set", "awkward", key, values[i]});
        get_args.insert(get_args.end(), {"get", "awkward", key});
    }
    ASSERT_EQ(RunHost(plugin_, set_args).status, 0);
    zqtest::ProgramRun reread = RunHost(plugin_, get_args);
    ASSERT_EQ(reread.status, 0);
    std::string expected = "colour=blue\nwidth=640\nheight=480\n";
    for (size_t i = 0; i < values.size(); ++i) expected += "get value" + std::to_string(i) + "=" + values[i] + "\n";
    expected += "exit stored=1\n";
    EXPECT_EQ(reread.output, expected);
}

TEST_F(Persistence, ValueWithALineBreakIsRefusedAndTheFileStaysWellFormed) {
    zqtest::ProgramRun run =
        RunHost(plugin_, {"set", "-", "broken", "one\ntwo", "set", "-", "cr", "one\rtwo", "set", "-", "fine", "ok"});
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("set broken=0\nset cr=0\nset fine=1\n"), std::string::npos) << run.output;
    zqtest::ProgramRun reread = RunHost(plugin_, {"get", "-", "broken", "get", "-", "fine"});
    EXPECT_NE(reread.output.find("get broken=<none>\nget fine=ok\n"), std::string::npos) << reread.output;
    EXPECT_EQ(zqtest::ReadFile(Ini()).find("two"), std::string::npos);
}

// Unreadable: no permission for the host's user on POSIX (a host run as root
// gives its privileges up first), held open without sharing by another
// program on Windows.
TEST_F(Persistence, UnreadableSettingsFileIsNeitherUsedNorTouched) {
    const std::string original = "[keeper]\ncolour=secret\n";
    zqtest::WriteFile(Ini(), original);
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::filesystem::permissions(dir_.Path() / "plugins", std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    {
        std::shared_ptr<void> lock = zqtest::KeepReadersOut(Ini().string());
        ASSERT_NE(lock, nullptr);
        zqtest::ProgramRun run = RunHost(plugin_, {"--nobody", "set", "-", "colour", "changed"});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "colour=<none>\nwidth=<none>\nheight=<none>\nset colour=0\nexit stored=0\n");
    }
    EXPECT_EQ(zqtest::ReadFile(Ini()), original);
}

}  // namespace
