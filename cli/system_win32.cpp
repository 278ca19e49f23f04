// pimgr's system calls on Windows: GetModuleFileNameA, _isatty, CreateProcessA.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>

#include "system.h"

namespace pimgr {

namespace {

using Clock = std::chrono::steady_clock;

// Quotes one argument the way the C runtime splits a command line again.
std::string QuoteArgument(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string CommandLine(const std::string &path, const std::vector<std::string> &arguments) {
    std::string line = QuoteArgument(path);
    for (const auto &argument : arguments) line += " " + QuoteArgument(argument);
    return line;
}

// Moves whatever the pipe holds into output without blocking.
void DrainPipe(HANDLE pipe, std::string *output) {
    char chunk[4096];
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) return;
        output->append(chunk, got);
    }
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

bool Start(const std::string &path, const std::vector<std::string> &arguments, HANDLE output,
           PROCESS_INFORMATION *process) {
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = CommandLine(path, arguments);
    // The child inherits the error mode: a crash then ends it at once instead
    // of waiting on an error dialog (or a debugger) until the time limit.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    BOOL started = CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, process);
    SetErrorMode(previous);
    return started != 0;
}

}  // namespace

std::string ExecutablePath() {
    char path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A full buffer holds a cut path: better none than another one.
    if (length == 0 || length >= sizeof path) return std::string();
    return std::string(path, length);
}

bool IsTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

std::FILE *TakeStandardOutput() {
    std::fflush(stdout);
    int own = _dup(_fileno(stdout));
    if (own < 0) return nullptr;
    if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
        _close(own);
        return nullptr;
    }
    std::FILE *stream = _fdopen(own, "w");
    if (stream == nullptr) _close(own);
    return stream;
}

ChildOutcome RunChild(const std::string &path, const std::vector<std::string> &arguments, int timeout_seconds) {
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return ChildOutcome{};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process;
    bool started = Start(path, arguments, write_end, &process);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return ChildOutcome{};
    }
    CloseHandle(process.hThread);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    std::string output;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        DrainPipe(read_end, &output);
        ended = WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
    }
    DrainPipe(read_end, &output);
    ChildOutcome outcome;
    DWORD code = 0;
    if (ended && GetExitCodeProcess(process.hProcess, &code)) {
        outcome = OutcomeOf(code, std::move(output));
    } else {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        outcome.end = ChildOutcome::End::kTimedOut;
        outcome.output = std::move(output);
    }
    CloseHandle(process.hProcess);
    CloseHandle(read_end);
    return outcome;
}

}  // namespace pimgr
