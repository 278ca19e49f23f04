// pimgr's system calls on Windows: GetModuleFileNameA, _isatty, %LOCALAPPDATA%,
// CreateProcessA in a job object, CreateFileA with CREATE_NEW.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "system.h"
#include "zqplatform/commandline.h"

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

// The system's text for an error code, without its line break.
std::string SystemReason(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length);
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

void *ExportedFunction(void *module, const char *name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// Double quotes serve cmd and PowerShell alike; a path holds no '"'.
std::string ShellWord(const std::string &text) {
    if (!text.empty() && text.find_first_of(" \t&()[]{}^=;!'+,`~%$@") == std::string::npos) return text;
    return "\"" + text + "\"";
}

bool IsTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

// The C library here makes line buffering full buffering: no buffer at all.
void FlushEveryLine(std::FILE *stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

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

std::string StateDirectory() {
    const char *local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && local[0] != '\0') return std::string(local) + "\\pimgr";
    return std::string();
}

// Under %LOCALAPPDATA% a new directory inherits the profile's access list,
// which admits its user (and the system) alone. A part above that cannot be
// created (a drive, a share) is passed: only the end has to be a directory.
bool MakePrivateDirectories(const std::string &path, std::string *reason) {
    DWORD failure = ERROR_SUCCESS;
    for (std::size_t end = path.find_first_of("\\/", 1);; end = path.find_first_of("\\/", end + 1)) {
        if (!CreateDirectoryA(path.substr(0, end).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            failure = GetLastError();
        }
        if (end == std::string::npos) break;
    }
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *reason = path + ": " + (failure != ERROR_SUCCESS ? SystemReason(failure) : "not a directory");
        return false;
    }
    return true;
}

namespace {
std::FILE *g_taken_output = nullptr;
}  // namespace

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
    g_taken_output = stream;
    return stream;
}

std::FILE *TakenStandardOutput() { return g_taken_output; }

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

// --- New files ---------------------------------------------------------------

// The directory is held open without FILE_SHARE_DELETE, so that it cannot be
// renamed or replaced while pimgr writes into it. A link (junction, symbolic
// link) is opened as itself and refused. Its owner is not read here: on
// Windows an existing directory is taken when it is no link and empty.
NewFileDirectory::NewFileDirectory(const std::string &path) : path_(path) {
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        reason_ = SystemReason(GetLastError());
        return;
    }
    HANDLE handle = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason_ = SystemReason(GetLastError());
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) reason_ = SystemReason(GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) reason_ = "it is a link";
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) reason_ = "it is not a directory";
    else if (!IsEmpty()) reason_ = reason_.empty() ? "it is not empty" : reason_;
    if (reason_.empty()) return;
    refused_ = true;
    CloseHandle(handle);
    handle_ = kNoHandle;
}

NewFileDirectory::~NewFileDirectory() {
    if (ok()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool NewFileDirectory::IsEmpty() {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        reason_ = SystemReason(GetLastError());
        return false;
    }
    bool empty = true;
    do {
        if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) empty = false;
    } while (empty && FindNextFileA(search, &entry));
    FindClose(search);
    return empty;
}

// CREATE_NEW fails on any name that exists, a link or junction included;
// FILE_FLAG_OPEN_REPARSE_POINT keeps a link from ever being followed.
bool NewFileDirectory::AddFile(const std::string &name, const std::string &text) {
    HANDLE file = CreateFileA((path_ + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason_ = SystemReason(GetLastError());
        return false;
    }
    DWORD written = 0;
    BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (!wrote || written != text.size()) reason_ = SystemReason(GetLastError());
    bool closed = CloseHandle(file) != 0;
    return wrote && written == text.size() && closed;
}

}  // namespace pimgr
