// The probe helper as a process: started once, greeted, and given file after
// file until one ends it, then started afresh.
#pragma once

#include <cstddef>

#include "zqportable/probeprotocol.h"

namespace zqplatform {

struct ProbeProcess;

// Whether path names a program this process may start.
bool IsRunnableProgram(const char *path);
// The helper installed with the library, into path, found from the library's
// own file and never from a place fixed when it was built: POSIX, the
// installed layout's libexec place relative to the library's directory, then
// the build tree's bin/ beside its lib/; Windows, zqprobe.exe beside the
// library's DLL. The first that is a program, else the first place looked at
// (to name it); false when no place fits in capacity bytes.
bool DefaultProbeHelper(char *path, std::size_t capacity);

// What the helper wrote to its standard error, escaped (probeprotocol.h).
constexpr std::size_t kProbeSaidArea = 512;

// Starts the helper and waits at most timeout_ms for its greeting. The helper
// resolves a plugin's dependencies as this process would: it is told where
// the libraries this process has loaded lie (POSIX: the library path; Windows:
// the DLL search path). nullptr when it cannot be started or does not greet
// as a helper of this protocol; then why says so (and what it said).
ProbeProcess *StartProbeProcess(const char *program, unsigned timeout_ms, char *why, std::size_t capacity);

enum class ProbeEnd {
    kAnswered,   // verdict set; the helper waits for the next file, unless ended
    kSignal,     // ended by signal code (a crash, or killed from outside)
    kException,  // ended by the exception code, an NTSTATUS (a crash)
    kExited,     // ended with exit status code
    kTimedOut,   // had no answer within the time limit, and was ended
    kGarbled,    // answered something that is no answer, and was ended
};
struct ProbeResult {
    ProbeEnd end;
    int code;
    char verdict;
    // The helper is gone (it ended to run a file's finalisers, or any end but
    // kAnswered): the record must be stopped.
    bool ended;
    // It ended on its own after it answered kProbeEnding: how it ended is the
    // file's finalisers' doing.
    bool at_exit;
    char text[kProbeTextLimit + 1];  // the answer's text
    char said[kProbeSaidArea];       // its standard error while it had the file
};
// Sends the path and waits at most timeout_ms for the answer, and for the end
// of a helper that announced it ends. checked: the caller's pre-check passed
// the file just now (the helper does not read its export table again).
void ProbeWithProcess(ProbeProcess *process, const char *path, bool checked, unsigned timeout_ms, ProbeResult *result);
// Ends the helper and all it started, and frees the record.
void StopProbeProcess(ProbeProcess *process);

}  // namespace zqplatform
