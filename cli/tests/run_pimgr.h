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

// shell_prefix goes before the command (environment settings, a wrapper).
inline Outcome RunPimgr(const std::vector<std::string> &arguments, const std::string &shell_prefix = "") {
    fs::path dir = fs::path(CLI_WORK) / "runs";
    fs::create_directories(dir);
    static int counter = 0;
    std::string stem = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::path out = dir / (stem + ".out"), err = dir / (stem + ".err");
    std::string command = shell_prefix + " " + Quote(PIMGR_PATH);
    for (const auto &argument : arguments) command += " " + Quote(argument);
    command += " </dev/null >" + Quote(out.string()) + " 2>" + Quote(err.string());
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
