// Runs the real pimgr binary and captures what it prints.
#ifndef CLI_TESTS_RUN_PIMGR_H
#define CLI_TESTS_RUN_PIMGR_H

#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_copy.h"
#include "run_process.h"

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

// The environment every pimgr run of a test gets: its own state directory
// (where the crash journal lives: XDG_STATE_HOME on POSIX, LOCALAPPDATA on
// Windows) and, where there is one, the probe helper of this build, since the
// helper the library names is the installed one, which a build tree does not
// have. The test process's own PIMGR_PROBE_HELPER, if set, names another.
inline std::vector<std::pair<std::string, std::string>> StateVariables() {
#ifdef _WIN32
    return {{"LOCALAPPDATA", StateDir().string()}};
#else
    const char *helper = std::getenv("PIMGR_PROBE_HELPER");
    return {{"XDG_STATE_HOME", StateDir().string()}, {"PIMGR_PROBE_HELPER", helper ? helper : PROBE_HELPER}};
#endif
}

// pimgr's command line as a POSIX shell would take it, for messages (and,
// on POSIX, for the shell).
inline std::string PimgrCommand(const std::vector<std::string> &arguments) {
    std::string command = Quote(PIMGR_PATH);
    for (const auto &argument : arguments) command += " " + Quote(argument);
    return command;
}

// Where a run starts, and what it adds to the environment (after the
// test's state variables, so that it may replace them).
struct RunIn {
    fs::path directory;  // empty: the test's own working directory
    std::vector<std::pair<std::string, std::string>> environment;
};

// Two new files for a run's output.
inline std::pair<fs::path, fs::path> OutputFiles() {
    fs::path dir = fs::path(CLI_WORK) / "runs";
    fs::create_directories(dir);
    static int counter = 0;
#ifdef _WIN32
    int process = _getpid();
#else
    int process = static_cast<int>(::getpid());
#endif
    std::string stem = std::to_string(process) + "-" + std::to_string(++counter);
    return {dir / (stem + ".out"), dir / (stem + ".err")};
}

// What pimgr wrote to a text stream, its line ends as "\n": the C library
// writes "\n" as "\r\n" on Windows.
inline std::string FromTextStream(std::string text) {
#ifdef _WIN32
    std::string lines;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\r' || at + 1 == text.size() || text[at + 1] != '\n') lines += text[at];
    }
    return lines;
#else
    return text;
#endif
}

inline Outcome TakeOutput(int status, const std::pair<fs::path, fs::path> &files) {
    Outcome run;
    run.status = status;
    run.out = FromTextStream(ReadAll(files.first));
    run.err = FromTextStream(ReadAll(files.second));
    fs::remove(files.first);
    fs::remove(files.second);
    return run;
}

// pimgr with exactly these arguments, no shell in between, on every platform.
// The status is pimgr's exit status (on POSIX 128 plus the signal that ended
// it), -1 when it could not be started.
inline Outcome RunPimgr(const std::vector<std::string> &arguments, const RunIn &in = {}) {
    auto files = OutputFiles();
    ProcessStart start;
    start.program = PIMGR_PATH;
    start.arguments = arguments;
    start.directory = in.directory.string();
    start.environment = StateVariables();
    start.environment.insert(start.environment.end(), in.environment.begin(), in.environment.end());
    start.out_file = files.first.string();
    start.err_file = files.second.string();
    return TakeOutput(RunProcess(start), files);
}

#ifndef _WIN32
// "XDG_STATE_HOME=... PIMGR_PROBE_HELPER=... " for a shell command that runs
// pimgr; see StateVariables.
inline std::string StateEnvironment() {
    return "XDG_STATE_HOME=" + Quote(StateDir().string()) + " PIMGR_PROBE_HELPER=\"${PIMGR_PROBE_HELPER-" +
           std::string(PROBE_HELPER) + "}\" ";
}

// pimgr through a POSIX shell, for the cases that need one: shell_prefix goes
// before the command (a wrapper such as "timeout 12 env"); output_through goes
// between pimgr and the file its standard output lands in (such as "| cat",
// to give pimgr a pipe).
inline Outcome RunPimgrThroughShell(const std::vector<std::string> &arguments, const std::string &shell_prefix,
                                    const std::string &output_through = "") {
    auto files = OutputFiles();
    std::string command = shell_prefix + " " + StateEnvironment() + PimgrCommand(arguments);
    command +=
        " </dev/null 2>" + Quote(files.second.string()) + " " + output_through + " >" + Quote(files.first.string());
    int raw = std::system(command.c_str());
    return TakeOutput(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, files);
}
#endif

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

// How pimgr says that a child died of the crash fixture's invalid write.
#ifdef _WIN32
constexpr char kInvalidWriteCrash[] = "exception 0xC0000005";
#else
constexpr char kInvalidWriteCrash[] = "signal 11";
#endif

inline std::string Fixture(const std::string &name) { return std::string(CLI_FIXTURES) + "/" + name + ".dll"; }

// A copy of a fixture plugin at to (the folders on the way made); gives to.
inline fs::path CopyFixture(const std::string &fixture, const fs::path &to) {
    return zqtest::CopyFileTo(Fixture(fixture), to);
}

}  // namespace clitest

#endif
