// Settings persist from one run of a host to the next: each run is a process
// of its own, and the plugin's .ini file is all that carries over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zqtest.h"

namespace {

std::string ShellQuote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct HostRun {
    int status;
    std::string output;
};

HostRun RunHost(const std::string &plugin, const std::vector<std::string> &arguments = {}) {
    std::string command = ShellQuote(ZQ_SETTINGS_HOST) + " " + ShellQuote(plugin);
    for (const auto &argument : arguments) command += " " + ShellQuote(argument);
    HostRun run{-1, ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Persistence : public ::testing::Test {
protected:
    void SetUp() override { plugin_ = dir_.AddFixture("keeper", "plugins/keeper.dll"); }
    std::filesystem::path Ini() const { return dir_.Path() / "plugins" / "keeper.ini"; }

    zqtest::TempDir dir_;
    std::string plugin_;
};

TEST_F(Persistence, DefaultsAreStoredAndReadBackByTheNextRunKeepingHandEdits) {
    HostRun first = RunHost(plugin_);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output, "colour=blue\nwidth=640\nheight=480\nexit stored=1\n");
    EXPECT_EQ(zqtest::ReadFile(Ini()),
              "[keeper]\ncolour=blue\nlast_exit=clean\n\n[keeper.window]\nwidth=640\nheight=480\n");

    // A person edits the file between the runs.
    zqtest::WriteFile(Ini(), "; my notes\n[keeper]\ncolour = red\nlast_exit=clean\nmine=kept\n\n"
                             "[keeper.window]\nwidth=1024\nheight=480\n");
    HostRun second = RunHost(plugin_);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "colour=red\nwidth=1024\nheight=480\nexit stored=1\n");
    // Nothing changed in memory, so the file is left exactly as the person wrote it.
    EXPECT_EQ(zqtest::ReadFile(Ini()), "; my notes\n[keeper]\ncolour = red\nlast_exit=clean\nmine=kept\n\n"
                                       "[keeper.window]\nwidth=1024\nheight=480\n");

    HostRun third = RunHost(plugin_, {"set", "-", "last_exit", "again"});
    ASSERT_EQ(third.status, 0) << third.output;
    EXPECT_EQ(zqtest::ReadFile(Ini()), "; my notes\n[keeper]\ncolour = red\nlast_exit=clean\nmine=kept\n\n"
                                       "[keeper.window]\nwidth=1024\nheight=480\n");
}

TEST_F(Persistence, UnloadedPluginsFileStaysByteForByte) {
    const std::string original = "; hand made\r\n[keeper]\r\ncolour=green\r\n";
    zqtest::WriteFile(Ini(), original);
    HostRun run = RunHost(plugin_, {"--unload", "set", "-", "colour", "purple", "set", "extra", "k", "v"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(zqtest::ReadFile(Ini()), original);
}

// Values holding the format's own characters, blanks at either end and 8-bit
// bytes come back exactly in a new process.
TEST_F(Persistence, AwkwardValuesRoundTripExactly) {
    const std::vector<std::string> values = {
        "a;b#c=d", "; leading semicolon", "# leading hash", "\"quoted\"", "  padded  ", "\t tab \t",
        "x=y=z", "caf\xc3\xa9 \xff\x80", "\"", "", "[not a section]", "trailing quote\"",
    };
    std::vector<std::string> set_args, get_args;
    for (size_t i = 0; i < values.size(); ++i) {
        std::string key = "value" + std::to_string(i);
        set_args.insert(set_args.end(), {"set", "awkward", key, values[i]});
        get_args.insert(get_args.end(), {"get", "awkward", key});
    }
    ASSERT_EQ(RunHost(plugin_, set_args).status, 0);
    HostRun reread = RunHost(plugin_, get_args);
    ASSERT_EQ(reread.status, 0);
    std::string expected = "colour=blue\nwidth=640\nheight=480\n";
    for (size_t i = 0; i < values.size(); ++i) expected += "get value" + std::to_string(i) + "=" + values[i] + "\n";
    expected += "exit stored=1\n";
    EXPECT_EQ(reread.output, expected);
}

TEST_F(Persistence, ValueWithALineBreakIsRefusedAndTheFileStaysWellFormed) {
    HostRun run = RunHost(plugin_, {"set", "-", "broken", "one\ntwo", "set", "-", "cr", "one\rtwo", "set", "-", "fine", "ok"});
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("set broken=0\nset cr=0\nset fine=1\n"), std::string::npos) << run.output;
    HostRun reread = RunHost(plugin_, {"get", "-", "broken", "get", "-", "fine"});
    EXPECT_NE(reread.output.find("get broken=<none>\nget fine=ok\n"), std::string::npos) << reread.output;
    EXPECT_EQ(zqtest::ReadFile(Ini()).find("two"), std::string::npos);
}

TEST_F(Persistence, UnreadableSettingsFileIsNeitherUsedNorTouched) {
    const std::string original = "[keeper]\ncolour=secret\n";
    zqtest::WriteFile(Ini(), original);
    ASSERT_EQ(chmod(Ini().c_str(), 0), 0);
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::filesystem::permissions(dir_.Path() / "plugins", std::filesystem::perms::all, std::filesystem::perm_options::add);
    HostRun run = RunHost(plugin_, {"--nobody", "set", "-", "colour", "changed"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "colour=<none>\nwidth=<none>\nheight=<none>\nset colour=0\nexit stored=0\n");
    ASSERT_EQ(chmod(Ini().c_str(), 0644), 0);
    EXPECT_EQ(zqtest::ReadFile(Ini()), original);
}

}  // namespace
