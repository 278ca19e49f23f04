// What pimgr needs from the operating system, one file per platform
// (system_posix.cpp, system_win32.cpp): its own location, whether a stream is
// a terminal, and running a copy of itself as a child with a time limit.
#ifndef PIMGR_SYSTEM_H
#define PIMGR_SYSTEM_H

#include <cstdio>
#include <string>
#include <vector>

namespace pimgr {

// The running executable's full path; empty when the system cannot tell.
std::string ExecutablePath();

// true when stream is an interactive terminal.
bool IsTerminal(std::FILE *stream);

// Gives the calling process's standard output to the caller as a stream of
// its own and sends everything else written to standard output (by plugins,
// say) to standard error instead. nullptr when that cannot be done.
std::FILE *TakeStandardOutput();

struct ChildOutcome {
    enum class End { kExited, kCrashed, kTimedOut, kNotStarted };
    End end = End::kNotStarted;
    int exit_code = 0;        // kExited
    std::string crash;        // kCrashed: "signal 11", "exception 0xC0000005"
    std::string output;       // everything the child wrote to its standard output
};

// Runs the executable at path with the arguments, its standard output read
// into the outcome and its standard error shared with ours. A child still
// running after timeout_seconds is killed.
ChildOutcome RunChild(const std::string &path, const std::vector<std::string> &arguments, int timeout_seconds);

}  // namespace pimgr

#endif
