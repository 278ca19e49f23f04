// pimgr's process calls on Windows: GetModuleFileNameA, exit
// handlers, and children run by CreateProcessA in a job object that ends
// everything they started.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "system.h"
#include "zqportable/commandline.h"

namespace pimgr {

namespace {

using Clock = std::chrono::steady_clock;

// Moves whatever the pipe holds into output without blocking, each piece
// handed to watch too: true when watch asked for a fresh time limit.
bool DrainPipe(HANDLE pipe, const OutputWatch &watch, std::string *output) {
    char chunk[4096];
    DWORD available = 0;
    bool restart = false;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
        std::string piece(chunk, got);
        output->append(piece);
        if (watch && watch(piece)) restart = true;
    }
    return restart;
}

// Exception codes (0xC0000005 and the like) end a process that crashed.
ChildOutcome OutcomeOf(DWORD code, std::string output) {
    ChildOutcome outcome;
    outcome.output = std::move(output);
    if (code >= 0xC0000000u) {
        char text[32];
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        outcome.end = ChildOutcome::End::kCrashed;
        outcome.crash = text;
    } else {
        outcome.end = ChildOutcome::End::kExited;
        outcome.exit_code = static_cast<int>(code);
    }
    return outcome;
}

// A job that ends every process in it when its last handle is closed: the
// child and whatever it starts.
HANDLE NewKillOnCloseJob() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Started suspended and put in the job before it runs a single instruction,
// so that nothing it starts can get out of the job first.
bool Start(const std::string &path, const std::vector<std::string> &arguments, HANDLE output, HANDLE job,
           PROCESS_INFORMATION *process) {
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = zqplatform::CommandLine(path, arguments);
    // The child inherits the error mode: a crash then ends it at once instead
    // of waiting on an error dialog (or a debugger) until the time limit.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    BOOL started = CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                                  &startup, process);
    SetErrorMode(previous);
    if (!started) return false;
    if (!AssignProcessToJobObject(job, process->hProcess)) {
        TerminateProcess(process->hProcess, 1);
        WaitForSingleObject(process->hProcess, INFINITE);
        CloseHandle(process->hThread);
        CloseHandle(process->hProcess);
        return false;
    }
    ResumeThread(process->hThread);
    return true;
}

}  // namespace

// The job a child runs in ends it when pimgr's handle to the job closes.
void EndWithParent() {}

std::string ExecutablePath() {
    char path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A full buffer holds a cut path: better none than another one.
    if (length == 0 || length >= sizeof path) return std::string();
    return std::string(path, length);
}

// MinGW's C library has at_quick_exit only when it is the UCRT.
void AtProcessEnd(void (*handler)()) {
    std::atexit(handler);
#ifdef _UCRT
    at_quick_exit(handler);
#endif
}

namespace {

// The console's handler runs on a thread of its own, not in a signal: it may
// take a lock and remove files as any code does.
SRWLOCK g_interrupt_lock = SRWLOCK_INIT;

struct HoldInterruptLock {
    HoldInterruptLock() { AcquireSRWLockExclusive(&g_interrupt_lock); }
    ~HoldInterruptLock() { ReleaseSRWLockExclusive(&g_interrupt_lock); }
};
std::vector<std::string> g_interrupt_paths;

BOOL WINAPI RemoveAndEnd(DWORD) {
    HoldInterruptLock hold;
    std::error_code ignored;
    for (const auto &path : g_interrupt_paths) std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
    return FALSE;  // the next handler, in the end the system's, ends the process
}

}  // namespace

void RemoveOnInterrupt(const std::string &path) {
    HoldInterruptLock hold;
    if (g_interrupt_paths.empty()) SetConsoleCtrlHandler(RemoveAndEnd, TRUE);
    g_interrupt_paths.push_back(path);
}

void ForgetOnInterrupt(const std::string &path) {
    HoldInterruptLock hold;
    g_interrupt_paths.erase(std::remove(g_interrupt_paths.begin(), g_interrupt_paths.end(), path),
                            g_interrupt_paths.end());
}

ChildOutcome RunChild(const std::string &path, const std::vector<std::string> &arguments, int timeout_seconds,
                      const OutputWatch &watch) {
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return ChildOutcome{};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE job = NewKillOnCloseJob();
    PROCESS_INFORMATION process;
    bool started = job != nullptr && Start(path, arguments, write_end, job, &process);
    CloseHandle(write_end);
    if (!started) {
        if (job != nullptr) CloseHandle(job);
        CloseHandle(read_end);
        return ChildOutcome{};
    }
    CloseHandle(process.hThread);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    std::string output;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        if (DrainPipe(read_end, watch, &output)) deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
        ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
    }
    DrainPipe(read_end, watch, &output);
    ChildOutcome outcome;
    DWORD code = 0;
    if (ended && GetExitCodeProcess(process.hProcess, &code)) {
        outcome = OutcomeOf(code, std::move(output));
    } else {
        TerminateJobObject(job, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        outcome.end = ChildOutcome::End::kTimedOut;
        outcome.output = std::move(output);
    }
    CloseHandle(job);  // ends whatever the child left running
    CloseHandle(process.hProcess);
    CloseHandle(read_end);
    return outcome;
}

}  // namespace pimgr
