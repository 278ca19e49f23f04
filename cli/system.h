// What pimgr needs from the operating system, in three files per platform
// (<concern>_posix.cpp, <concern>_win32.cpp): processes (its own location,
// running a copy of itself as a child with a time limit), files (where its
// state lives, creating new files that replace nothing) and the console
// (whether a stream is a terminal, who gets standard output).
#ifndef PIMGR_SYSTEM_H
#define PIMGR_SYSTEM_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace pimgr {

// The running executable's full path; empty when the system cannot tell.
std::string ExecutablePath();

// '/', and on Windows '\\' too.
bool IsPathSeparator(char c);

// The text as one word of this platform's shell, quoted only when it needs it.
std::string ShellWord(const std::string &text);

// Where pimgr keeps what it remembers between runs (the crash journal):
// $XDG_STATE_HOME/pimgr, else ~/.local/state/pimgr, on POSIX;
// %LOCALAPPDATA%\pimgr on Windows. Empty when the environment names no place.
std::string StateDirectory();

// Creates the directory and every missing one above it, each for its owner
// alone (mode 0700 on POSIX; the profile's own access list on Windows). On
// POSIX every level from the root down, made or found, must belong to root or
// the effective user and be writable by nobody else (a sticky directory
// excepted above the last level), and a link is followed only when one of
// them owns it. false, with the directory and the rule it fails or the
// system's reason, when that fails.
bool MakePrivateDirectories(const std::string &path, std::string *reason);

// Makes every line written to the stream leave at once, also into a file or
// a pipe, so that a crash loses nothing written before it.
void FlushEveryLine(std::FILE *stream);

// Runs handler when the process is ended by exit, and by quick_exit where
// the C library has it.
void AtProcessEnd(void (*handler)());

// Has the directory (and everything in it) removed should pimgr be ended by
// SIGINT, SIGTERM or SIGHUP (on Windows: Ctrl+C, Ctrl+Break, a closed
// console), before the signal ends pimgr as it would have. A signal the
// process ignores stays ignored. ForgetOnInterrupt undoes it for the path.
void RemoveOnInterrupt(const std::string &path);
void ForgetOnInterrupt(const std::string &path);

// true when stream is an interactive terminal.
bool IsTerminal(std::FILE *stream);

// Gives the calling process's standard output to the caller as a stream of
// its own and sends everything else written to standard output (by plugins,
// say) to standard error instead. nullptr when that cannot be done.
std::FILE *TakeStandardOutput();
// The stream TakeStandardOutput last gave out; nullptr when none.
std::FILE *TakenStandardOutput();

// Called first in a child of RunChild: the child ends when pimgr does (on
// Linux the system is asked to kill it then; on Windows the job object that
// holds it already does), so that a child hung in a plugin cannot outlive an
// interrupted pimgr and keep the crash journal locked.
void EndWithParent();

struct ChildOutcome {
    enum class End { kExited, kCrashed, kTimedOut, kNotStarted };
    End end = End::kNotStarted;
    int exit_code = 0;   // kExited
    std::string crash;   // kCrashed: "signal 11", "exception 0xC0000005"
    std::string output;  // everything the child wrote to its standard output
};

// Hears the child's standard output piece by piece as it arrives; returns
// true to start the time limit afresh from now.
using OutputWatch = std::function<bool(const std::string &piece)>;

// Runs the executable at path with the arguments, its standard output read
// into the outcome (and handed to watch, if set, as it arrives) and its
// standard error shared with ours. A child still running after
// timeout_seconds is killed. Either way, every process the child started is
// ended with it: nothing a plugin left behind outlives the call.
ChildOutcome RunChild(const std::string &path, const std::vector<std::string> &arguments, int timeout_seconds,
                      const OutputWatch &watch = {});

// A directory of pimgr's own under the system's temporary directory, made for
// its owner alone and removed with everything in it when this goes (or pimgr
// is interrupted): the journal of an isolated scan that keeps no journal of
// the user's. Portable: files.cpp.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    // Empty when none could be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A directory opened once, in which files are only ever created: a name that
// exists in any form (file, link, even a dangling one) is refused, never
// followed or replaced, so nobody who can add names to the directory can make
// pimgr write somewhere else.
class NewFileDirectory {
public:
    // Makes the directory (its parent must exist) and opens it, or opens an
    // existing one only when it is no link, belongs to the effective user,
    // nobody else may write to it, and it holds nothing: anyone else who could
    // change it could change what pimgr writes there. See ok(), refused() and
    // reason().
    explicit NewFileDirectory(const std::string &path);
    ~NewFileDirectory();
    NewFileDirectory(const NewFileDirectory &) = delete;
    NewFileDirectory &operator=(const NewFileDirectory &) = delete;

    bool ok() const { return handle_ != kNoHandle; }
    // true when the directory exists but fails the rule above.
    bool refused() const { return refused_; }
    // The system's reason for the last failure.
    const std::string &reason() const { return reason_; }

    // true when the directory holds no entry at all.
    bool IsEmpty();
    // Creates name in the directory, exclusively, and writes text into it.
    bool AddFile(const std::string &name, const std::string &text);

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;  // a descriptor, or a HANDLE
    std::string path_;
    std::string reason_;
    bool refused_ = false;
};

}  // namespace pimgr

#endif
