// Runs the real pimgr binary through the shell and captures what it prints.
#ifndef CLI_TESTS_RUN_PIMGR_H
#define CLI_TESTS_RUN_PIMGR_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace clitest {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string Quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string ReadAll(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A fresh directory of the running test's own.
inline fs::path WorkDir() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    fs::path dir = fs::path(CLI_WORK) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The state directory (XDG_STATE_HOME, where the crash journal lives) of the
// running test's pimgr runs: its own, empty when the test starts, so that no
// run of the suite touches the real home or sees another test's journal.
inline fs::path StateDir() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    fs::path dir = fs::path(CLI_WORK) / "state" / name;
    static std::string started;
    if (started != name) {
        fs::remove_all(dir);
        started = name;
    }
    return dir;
}

// The crash journal pimgr keeps for the running test.
inline fs::path JournalFile() { return StateDir() / "pimgr" / "journal"; }

// "XDG_STATE_HOME=<the test's own> PIMGR_PROBE_HELPER=<the one built> " for
// a shell command that runs pimgr: the helper the library names is the
// installed one, which a build tree does not have. A prefix that exports
// PIMGR_PROBE_HELPER names another.
inline std::string StateEnvironment() {
    return "XDG_STATE_HOME=" + Quote(StateDir().string()) + " PIMGR_PROBE_HELPER=\"${PIMGR_PROBE_HELPER-" +
           std::string(PROBE_HELPER) + "}\" ";
}

inline std::string PimgrCommand(const std::vector<std::string> &arguments) {
    std::string command = Quote(PIMGR_PATH);
    for (const auto &argument : arguments) command += " " + Quote(argument);
    return command;
}

// shell_prefix goes before the command (environment settings, a wrapper);
// output_through goes between pimgr and the file its standard output lands
// in (such as "| cat", to give pimgr a pipe).
inline Outcome RunPimgr(const std::vector<std::string> &arguments, const std::string &shell_prefix = "",
                        const std::string &output_through = "") {
    fs::path dir = fs::path(CLI_WORK) / "runs";
    fs::create_directories(dir);
    static int counter = 0;
    std::string stem = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::path out = dir / (stem + ".out"), err = dir / (stem + ".err");
    std::string command = shell_prefix + " " + StateEnvironment() + PimgrCommand(arguments);
    command += " </dev/null 2>" + Quote(err.string()) + " " + output_through + " >" + Quote(out.string());
    Outcome run;
    int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    fs::remove(out);
    fs::remove(err);
    return run;
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

inline bool HasLine(const std::string &text, const std::string &line) {
    for (const auto &candidate : Lines(text)) {
        if (candidate == line) return true;
    }
    return false;
}

inline std::string Fixture(const std::string &name) { return std::string(CLI_FIXTURES) + "/" + name + ".dll"; }

}  // namespace clitest

#endif
