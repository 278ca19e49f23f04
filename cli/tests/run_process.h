// Runs a program with exactly the arguments given (no shell in between), in
// a working directory and environment of the caller's choosing, and captures
// its standard output, standard error and exit status. One implementation
// per platform: run_process_posix.cpp, run_process_win32.cpp.
#ifndef CLI_TESTS_RUN_PROCESS_H
#define CLI_TESTS_RUN_PROCESS_H

#include <string>
#include <utility>
#include <vector>

namespace clitest {

struct ProcessStart {
    std::string program;
    std::vector<std::string> arguments;
    std::string directory;  // empty: the caller's
    // Set in the child's copy of the caller's environment, later ones winning.
    std::vector<std::pair<std::string, std::string>> environment;
    // Where the child's standard output and standard error are written (files
    // rather than pipes, so that a process a plugin left behind with them open
    // cannot keep the caller waiting). Standard input is the null device.
    std::string out_file;
    std::string err_file;
};

// The exit status, 128 plus the signal for a POSIX child a signal ended (as
// a shell says it), or -1 when the program could not be started.
int RunProcess(const ProcessStart &start);

}  // namespace clitest

#endif
