// The probe helper on Windows: CreateProcess, suspended, into a job object
// that kills it and everything it started when the job's handle is closed
// (and ends it on an unhandled exception instead of asking anyone); no
// window; the null device as its standard handles. Its channel is a named
// pipe whose client end it inherits, and nothing else is inherited: the
// handle list limits it to that end and the two null-device handles.
//
// The library's end of the pipe is overlapped, so that each transfer waits
// for its data, the helper's end or the file's time limit at once. An
// anonymous pipe has no overlapped I/O; polling it would add a timer tick
// (about 15 ms) to every file of a first scan.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "zqplatform/probeprocess.h"
#include "zqplatform/probeprotocol.h"

struct zqplatform::ProbeProcess {
    HANDLE job;
    HANDLE process;
    HANDLE pipe;   // the library's end
    HANDLE event;  // signalled when a transfer on pipe completes
    bool running;
};

namespace {

using zqplatform::ProbeEnd;
using zqplatform::ProbeResult;

constexpr DWORD kPipeBuffer = 8192;
constexpr UINT kKilledExitCode = 1;
constexpr std::size_t kPathArea = 32768;

std::atomic<unsigned> g_pipe_count{0};

// A name no other pipe of this process has.
void PipeName(char *name, std::size_t capacity) {
    std::snprintf(name, capacity, "\\\\.\\pipe\\zqprobe-%lu-%llu-%u", GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()), g_pipe_count.fetch_add(1));
}

void CloseIfOpen(HANDLE *handle) {
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
}

// Both ends of a new pipe: the first and only instance of its name, its
// client end opened by this process at once. A client that is not this
// process (one that raced for the name) means no pipe. event serves the
// connection's overlapped record, which an overlapped pipe requires.
bool MakePipe(HANDLE event, HANDLE *ours, HANDLE *theirs) {
    char name[96];
    PipeName(name, sizeof name);
    *ours = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                             kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (*ours == INVALID_HANDLE_VALUE) return false;
    *theirs = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED connection = {};
    connection.hEvent = event;
    ULONG client = 0;
    bool connected = *theirs != INVALID_HANDLE_VALUE && !ConnectNamedPipe(*ours, &connection) &&
                     GetLastError() == ERROR_PIPE_CONNECTED && GetNamedPipeClientProcessId(*ours, &client) &&
                     client == GetCurrentProcessId();
    if (connected) return true;
    CloseIfOpen(ours);
    CloseIfOpen(theirs);
    return false;
}

HANDLE OpenNullDevice(DWORD access) {
    return CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A job that kills what it holds when its last handle closes, and lets an
// unhandled exception end a process at once.
HANDLE MakeJob() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return job;
    CloseHandle(job);
    return nullptr;
}

// The handles a child may inherit, and only those. They are inheritable only
// while CreateProcess runs, so that a process another thread starts
// meanwhile without a list of its own is the only one that could take them.
struct Inherited {
    HANDLE handles[3];
    LPPROC_THREAD_ATTRIBUTE_LIST list;
};

bool ListHandles(Inherited *inherited) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    inherited->list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size, std::nothrow));
    if (inherited->list == nullptr) return false;
    bool made = InitializeProcThreadAttributeList(inherited->list, 1, 0, &size) != FALSE;
    if (made && UpdateProcThreadAttribute(inherited->list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited->handles,
                                          sizeof inherited->handles, nullptr, nullptr))
        return true;
    if (made) DeleteProcThreadAttributeList(inherited->list);
    ::operator delete(inherited->list);
    inherited->list = nullptr;
    return false;
}

void SetInheritable(const Inherited &inherited, bool inheritable) {
    for (HANDLE handle : inherited.handles)
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
}

// Starts program suspended with the pipe's client end as its channel.
bool CreateSuspended(const char *program, const Inherited &inherited, PROCESS_INFORMATION *info) {
    char *line = new (std::nothrow) char[kPathArea + 64];
    if (line == nullptr) return false;
    std::snprintf(line, kPathArea + 64, "\"%s\" %s %llu", program, zqplatform::kProbeArgument,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inherited.handles[0])));
    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited.handles[1];
    startup.StartupInfo.hStdOutput = inherited.handles[2];
    startup.StartupInfo.hStdError = inherited.handles[2];
    startup.lpAttributeList = inherited.list;
    SetInheritable(inherited, true);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    BOOL started =
        CreateProcessA(program, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup.StartupInfo, info);
    SetInheritable(inherited, false);
    delete[] line;
    return started != FALSE;
}

// Starts program in job; the process's handle, or nullptr.
HANDLE StartInJob(const char *program, HANDLE job, HANDLE channel) {
    Inherited inherited = {{channel, OpenNullDevice(GENERIC_READ), OpenNullDevice(GENERIC_WRITE)}, nullptr};
    PROCESS_INFORMATION info = {};
    bool started = inherited.handles[1] != INVALID_HANDLE_VALUE && inherited.handles[2] != INVALID_HANDLE_VALUE &&
                   ListHandles(&inherited) && CreateSuspended(program, inherited, &info);
    if (inherited.list != nullptr) {
        DeleteProcThreadAttributeList(inherited.list);
        ::operator delete(inherited.list);
    }
    CloseIfOpen(&inherited.handles[1]);
    CloseIfOpen(&inherited.handles[2]);
    if (!started) return nullptr;
    // Only a process inside the job may run: one outside it would outlive a kill.
    if (!AssignProcessToJobObject(job, info.hProcess) || ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
        TerminateProcess(info.hProcess, kKilledExitCode);
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

DWORD MsLeft(ULONGLONG deadline) {
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now > 0x7FFFFFFF ? 0x7FFFFFFF : deadline - now);
}

// Ends the helper and all it started.
ProbeResult Kill(zqplatform::ProbeProcess *process, ProbeEnd end) {
    TerminateJobObject(process->job, kKilledExitCode);
    WaitForSingleObject(process->process, INFINITE);
    process->running = false;
    return ProbeResult{end, 0, 0};
}

// An exit code that is an NTSTATUS of error severity is the exception that
// ended the process; any other is its own exit status.
ProbeResult EndOf(DWORD code) {
    if ((code & 0xC0000000u) == 0xC0000000u) return ProbeResult{ProbeEnd::kException, static_cast<int>(code), 0};
    return ProbeResult{ProbeEnd::kExited, static_cast<int>(code), 0};
}

// The helper's end of the pipe is gone, or a transfer failed: waits for it
// to end until the deadline, then ends whatever it left behind.
ProbeResult Reap(zqplatform::ProbeProcess *process, ULONGLONG deadline) {
    if (WaitForSingleObject(process->process, MsLeft(deadline)) != WAIT_OBJECT_0)
        return Kill(process, ProbeEnd::kTimedOut);
    DWORD code = 0;
    if (!GetExitCodeProcess(process->process, &code)) return Kill(process, ProbeEnd::kTimedOut);
    TerminateJobObject(process->job, kKilledExitCode);
    process->running = false;
    return EndOf(code);
}

enum class Transfer { kDone, kBroken, kLate };

// One read or write on the pipe, waited for until its data moved, the helper
// ended or the deadline passed; *moved counts the bytes.
Transfer Move(zqplatform::ProbeProcess *process, bool write, char *bytes, DWORD length, ULONGLONG deadline,
              DWORD *moved) {
    OVERLAPPED transfer = {};
    transfer.hEvent = process->event;
    ResetEvent(process->event);
    BOOL done = write ? WriteFile(process->pipe, bytes, length, nullptr, &transfer)
                      : ReadFile(process->pipe, bytes, length, nullptr, &transfer);
    if (!done && GetLastError() != ERROR_IO_PENDING) return Transfer::kBroken;
    HANDLE waits[2] = {process->event, process->process};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, MsLeft(deadline));
    if (woke != WAIT_OBJECT_0) CancelIoEx(process->pipe, &transfer);
    // Waits for the cancel too: the transfer must be over before its record goes.
    if (GetOverlappedResult(process->pipe, &transfer, moved, TRUE) && *moved > 0) return Transfer::kDone;
    return woke == WAIT_TIMEOUT ? Transfer::kLate : Transfer::kBroken;
}

// Moves all length bytes; kDone, or why not.
Transfer MoveAll(zqplatform::ProbeProcess *process, bool write, char *bytes, std::size_t length, ULONGLONG deadline) {
    while (length > 0) {
        DWORD moved = 0;
        Transfer step = Move(process, write, bytes, static_cast<DWORD>(length), deadline, &moved);
        if (step != Transfer::kDone) return step;
        bytes += moved;
        length -= moved;
    }
    return Transfer::kDone;
}

ProbeResult Failed(zqplatform::ProbeProcess *process, Transfer step, ULONGLONG deadline) {
    return step == Transfer::kLate ? Kill(process, ProbeEnd::kTimedOut) : Reap(process, deadline);
}

bool IsAbsolute(const char *path) {
    bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
                 (path[2] == '\\' || path[2] == '/');
    bool share = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || share;
}

// A program file starts with the "MZ" of its DOS header.
bool StartsAsProgram(const char *path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char magic[2] = {};
    DWORD got = 0;
    bool program = ReadFile(file, magic, sizeof magic, &got, nullptr) && got == 2 && magic[0] == 'M' && magic[1] == 'Z';
    CloseHandle(file);
    return program;
}

}  // namespace

bool zqplatform::IsRunnableProgram(const char *path) {
    if (path == nullptr || !IsAbsolute(path)) return false;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return false;
    return StartsAsProgram(path);
}

// zqprobe.exe beside the module this code is linked into (zqpluginmgr.dll),
// in the process's code page; none when that cannot say the path exactly.
bool zqplatform::DefaultProbeHelper(char *path, std::size_t capacity) {
    static const char kHere = 0;
    HMODULE self = nullptr;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&kHere), &self)) return false;
    wchar_t *wide = new (std::nothrow) wchar_t[kPathArea];
    if (wide == nullptr) return false;
    const wchar_t kName[] = L"zqprobe.exe";
    DWORD length = GetModuleFileNameW(self, wide, kPathArea);
    DWORD directory = length;
    while (directory > 0 && wide[directory - 1] != L'\\' && wide[directory - 1] != L'/') --directory;
    bool found = length != 0 && length < kPathArea && directory > 0 &&
                 directory + sizeof kName / sizeof kName[0] <= kPathArea && capacity <= 0x7FFFFFFF;
    BOOL lossy = FALSE;
    if (found) {
        std::memcpy(wide + directory, kName, sizeof kName);
        found = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, path, static_cast<int>(capacity), nullptr,
                                    &lossy) != 0 &&
                !lossy;
    }
    delete[] wide;
    return found;
}

zqplatform::ProbeProcess *zqplatform::StartProbeProcess(const char *program) {
    if (program == nullptr) return nullptr;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ours = nullptr, theirs = nullptr, job = nullptr;
    if (event != nullptr && MakePipe(event, &ours, &theirs)) job = MakeJob();
    HANDLE child = job != nullptr ? StartInJob(program, job, theirs) : nullptr;
    CloseIfOpen(&theirs);  // the helper's own now; its end must close when the helper ends
    auto *process = child != nullptr ? new (std::nothrow) ProbeProcess{job, child, ours, event, true} : nullptr;
    if (process != nullptr) return process;
    if (child != nullptr) {
        TerminateJobObject(job, kKilledExitCode);
        WaitForSingleObject(child, INFINITE);
        CloseHandle(child);
    }
    CloseIfOpen(&job);
    CloseIfOpen(&event);
    CloseIfOpen(&ours);
    return nullptr;
}

// The answer is two bytes; anything more or else is garbled.
zqplatform::ProbeResult zqplatform::ProbeWithProcess(ProbeProcess *process, const char *path, unsigned timeout_ms) {
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    char request[kProbeHeadLimit + 1 + kProbePathLimit];
    std::size_t path_length = std::strlen(path);
    std::size_t head_length = FormatProbeHead(path_length, request, sizeof request);
    if (head_length == 0) return Reap(process, deadline);
    std::memcpy(request + head_length, path, path_length);
    Transfer sent = MoveAll(process, true, request, head_length + path_length, deadline);
    if (sent != Transfer::kDone) return Failed(process, sent, deadline);
    char answer[2];
    Transfer got = MoveAll(process, false, answer, sizeof answer, deadline);
    if (got != Transfer::kDone) return Failed(process, got, deadline);
    if (!IsProbeVerdict(answer[0]) || answer[1] != '\n') return Kill(process, ProbeEnd::kGarbled);
    return ProbeResult{ProbeEnd::kAnswered, 0, answer[0]};
}

// Closing the pipe ends an idle helper by itself; closing the job kills it
// and anything it started.
void zqplatform::StopProbeProcess(ProbeProcess *process) {
    if (process == nullptr) return;
    CloseIfOpen(&process->pipe);
    if (process->running) Kill(process, ProbeEnd::kTimedOut);
    CloseIfOpen(&process->job);
    CloseIfOpen(&process->process);
    CloseIfOpen(&process->event);
    delete process;
}
