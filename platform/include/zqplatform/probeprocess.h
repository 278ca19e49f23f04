// The probe helper as a process: started once and given file after file
// until one ends it, then started afresh.
#pragma once

#include <cstddef>

namespace zqplatform {

struct ProbeProcess;

// Whether path names a program this process may start.
bool IsRunnableProgram(const char *path);
// The helper installed with the library, into path: POSIX, the place built
// in; Windows, zqprobe.exe beside the library's own DLL. false when there is
// none that fits in capacity bytes.
bool DefaultProbeHelper(char *path, std::size_t capacity);
// Starts the helper; nullptr when it cannot be started.
ProbeProcess *StartProbeProcess(const char *program);

enum class ProbeEnd {
    kAnswered,   // verdict set; the helper waits for the next file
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
};
// Sends the path and waits at most timeout_ms for the answer. Unless
// kAnswered, the helper is gone and the process record must be stopped.
ProbeResult ProbeWithProcess(ProbeProcess *process, const char *path, unsigned timeout_ms);
// Ends the helper and all it started, and frees the record.
void StopProbeProcess(ProbeProcess *process);

}  // namespace zqplatform
