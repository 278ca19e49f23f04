// The probe helper on Windows: CreateProcess, suspended, into a job object
// that kills it and everything it started when the job's handle is closed
// (and ends it on an unhandled exception instead of asking anyone); no
// window; the null device as its standard input and output, and its standard
// error a pipe to the library, whose text becomes the detail of the file's
// verdict. Its channel is a named pipe whose client end it inherits, and
// nothing else is inherited: the handle list limits it to that end, the null
// device and the error pipe's write end. Its PATH starts with the
// directories where this process found its DLLs (its program's, its DLL
// directory, those of the DLLs it has loaded), so that a plugin finds there
// the DLLs the host would give it.
//
// The library's end of the pipe is overlapped, so that each transfer waits
// for its data, the helper's end or the file's time limit at once. An
// anonymous pipe has no overlapped I/O; polling it would add a timer tick
// (about 15 ms) to every file of a first scan.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zqplatform/probeprocess.h"
#include "zqportable/probeprotocol.h"

namespace {
// Bytes of the helper's standard error kept per file.
constexpr std::size_t kRawSaidLimit = 1024;
}  // namespace

struct zqplatform::ProbeProcess {
    HANDLE job;
    HANDLE process;
    HANDLE pipe;   // the library's end
    HANDLE event;  // signalled when a transfer on pipe completes
    HANDLE error;  // the read end of the helper's standard error
    bool running;
    std::size_t said_length;
    char said[kRawSaidLimit];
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
    HANDLE handles[4];  // the channel, the null device for input and output, the error pipe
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

bool IsSystemDirectory(const std::wstring &directory) {
    wchar_t system[MAX_PATH], windows[MAX_PATH];
    UINT system_length = GetSystemDirectoryW(system, MAX_PATH);
    UINT windows_length = GetWindowsDirectoryW(windows, MAX_PATH);
    return (system_length > 0 && system_length < MAX_PATH && _wcsicmp(directory.c_str(), system) == 0) ||
           (windows_length > 0 && windows_length < MAX_PATH && _wcsicmp(directory.c_str(), windows) == 0);
}

void AddDirectoryOf(const wchar_t *file, std::vector<std::wstring> *directories) {
    std::wstring path(file);
    std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0) return;
    std::wstring directory = path.substr(0, slash);
    if (IsSystemDirectory(directory)) return;
    for (const std::wstring &known : *directories) {
        if (_wcsicmp(known.c_str(), directory.c_str()) == 0) return;
    }
    directories->push_back(directory);
}

// The program's directory, the DLL directory, the loaded DLLs' directories.
std::vector<std::wstring> HostDllDirectories() {
    std::vector<std::wstring> directories;
    std::vector<wchar_t> name(kPathArea);
    HMODULE modules[1024];
    DWORD needed = 0;
    DWORD count = EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)
                      ? (needed < sizeof modules ? needed : sizeof modules) / sizeof modules[0]
                      : 0;
    if (count == 0) {
        modules[0] = nullptr;
        count = 1;
    }
    for (DWORD index = 0; index < count; ++index) {
        DWORD length = GetModuleFileNameW(modules[index], name.data(), kPathArea);
        if (length > 0 && length < kPathArea) AddDirectoryOf(name.data(), &directories);
        if (index == 0) {
            DWORD dll_length = GetDllDirectoryW(kPathArea, name.data());
            if (dll_length > 0 && dll_length < kPathArea) directories.push_back(name.data());
        }
    }
    return directories;
}

// This process's environment, with those directories before its PATH: a
// block of wide strings, each ended by a zero, and one more zero.
std::vector<wchar_t> HelperEnvironment() {
    std::vector<wchar_t> block;
    std::wstring path = L"PATH=";
    for (const std::wstring &directory : HostDllDirectories()) path += directory + L";";
    wchar_t *inherited = GetEnvironmentStringsW();
    if (inherited == nullptr) return block;
    for (const wchar_t *entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, L"PATH=", 5) == 0) {
            path += entry + 5;
            continue;
        }
        block.insert(block.end(), entry, entry + wcslen(entry) + 1);
    }
    FreeEnvironmentStringsW(inherited);
    block.insert(block.end(), path.c_str(), path.c_str() + path.size() + 1);
    block.push_back(L'\0');
    return block;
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
    startup.StartupInfo.hStdError = inherited.handles[3];
    startup.lpAttributeList = inherited.list;
    std::vector<wchar_t> environment;
    try {
        environment = HelperEnvironment();
    } catch (const std::bad_alloc &) {
        environment.clear();
    }
    SetInheritable(inherited, true);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    BOOL started =
        CreateProcessA(program, line, nullptr, nullptr, TRUE, flags, environment.empty() ? nullptr : environment.data(),
                       nullptr, &startup.StartupInfo, info);
    SetInheritable(inherited, false);
    delete[] line;
    return started != FALSE;
}

// Starts program in job; the process's handle, or nullptr.
HANDLE StartInJob(const char *program, HANDLE job, HANDLE channel, HANDLE error) {
    Inherited inherited = {{channel, OpenNullDevice(GENERIC_READ), OpenNullDevice(GENERIC_WRITE), error}, nullptr};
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

ProbeResult Ended(ProbeEnd end, int code) {
    ProbeResult result{};
    result.end = end;
    result.code = code;
    result.ended = true;
    return result;
}

// Ends the helper and all it started.
ProbeResult Kill(zqplatform::ProbeProcess *process, ProbeEnd end) {
    TerminateJobObject(process->job, kKilledExitCode);
    WaitForSingleObject(process->process, INFINITE);
    process->running = false;
    return Ended(end, 0);
}

// An exit code that is an NTSTATUS of error severity is the exception that
// ended the process; any other is its own exit status.
ProbeResult EndOf(DWORD code) {
    if ((code & 0xC0000000u) == 0xC0000000u) return Ended(ProbeEnd::kException, static_cast<int>(code));
    return Ended(ProbeEnd::kExited, static_cast<int>(code));
}

// Takes in what the helper's standard error holds now, without waiting.
void DrainSaid(zqplatform::ProbeProcess *process) {
    for (;;) {
        DWORD available = 0;
        if (process->error == nullptr || !PeekNamedPipe(process->error, nullptr, 0, nullptr, &available, nullptr) ||
            available == 0)
            return;
        char chunk[512];
        DWORD got = 0;
        if (!ReadFile(process->error, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) ||
            got == 0)
            return;
        std::size_t room = sizeof process->said - process->said_length;
        std::size_t kept = got < room ? got : room;
        std::memcpy(process->said + process->said_length, chunk, kept);
        process->said_length += kept;
    }
}

void TakeSaid(zqplatform::ProbeProcess *process, char *area, std::size_t room) {
    DrainSaid(process);
    zqplatform::EscapeProbeText(process->said, process->said_length, area, room);
    process->said_length = 0;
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

// Reads one line, up to and with its '\n', at most capacity bytes: the
// helper sends one and then waits, so a byte beyond it is no line.
Transfer ReadLine(zqplatform::ProbeProcess *process, char *line, std::size_t capacity, std::size_t *length,
                  ULONGLONG deadline, bool *whole) {
    *length = 0;
    *whole = false;
    while (*length < capacity) {
        DWORD moved = 0;
        Transfer step = Move(process, false, line + *length, static_cast<DWORD>(capacity - *length), deadline, &moved);
        DrainSaid(process);
        if (step != Transfer::kDone) return step;
        *length += moved;
        const void *end = std::memchr(line, '\n', *length);
        if (end != nullptr) {
            *whole = static_cast<const char *>(end) == line + *length - 1;
            return Transfer::kDone;
        }
    }
    return Transfer::kDone;
}

void Explain(char *why, std::size_t capacity, const char *text, const char *said) {
    if (said[0] != '\0') std::snprintf(why, capacity, "%s; it said: %s", text, said);
    else std::snprintf(why, capacity, "%s", text);
}

// The greeting, before any file.
bool Greeted(zqplatform::ProbeProcess *process, unsigned timeout_ms, char *why, std::size_t capacity) {
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    char line[zqplatform::kProbeGreetingLength];
    std::size_t length = 0;
    bool whole = false;
    Transfer got = ReadLine(process, line, sizeof line, &length, deadline, &whole);
    if (got == Transfer::kDone && whole && length == zqplatform::kProbeGreetingLength &&
        std::memcmp(line, zqplatform::kProbeGreeting, length) == 0)
        return true;
    zqplatform::MissingGreeting how =
        got == Transfer::kLate ? zqplatform::MissingGreeting::kLate : zqplatform::MissingGreeting::kWrong;
    long code = 0;
    if (got == Transfer::kBroken) {
        ProbeResult end = Reap(process, deadline);
        how = end.end == ProbeEnd::kException ? zqplatform::MissingGreeting::kException
              : end.end == ProbeEnd::kExited  ? zqplatform::MissingGreeting::kExited
                                              : zqplatform::MissingGreeting::kClosed;
        code = end.code;
    }
    char text[200];
    zqplatform::DescribeMissingGreeting(how, code, timeout_ms, text, sizeof text);
    char said[zqplatform::kProbeSaidArea];
    TakeSaid(process, said, sizeof said);
    Explain(why, capacity, text, said);
    return false;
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

zqplatform::ProbeProcess *zqplatform::StartProbeProcess(const char *program, unsigned timeout_ms, char *why,
                                                        std::size_t capacity) {
    Explain(why, capacity, "it could not be started", "");
    if (program == nullptr) return nullptr;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ours = nullptr, theirs = nullptr, job = nullptr, error_read = nullptr, error_write = nullptr;
    // A large buffer: the helper does not wait on what it says while the
    // library waits for its answer.
    if (event != nullptr && MakePipe(event, &ours, &theirs) && CreatePipe(&error_read, &error_write, nullptr, 65536))
        job = MakeJob();
    HANDLE child = job != nullptr ? StartInJob(program, job, theirs, error_write) : nullptr;
    CloseIfOpen(&theirs);  // the helper's own now; its end must close when the helper ends
    CloseIfOpen(&error_write);
    auto *process =
        child != nullptr ? new (std::nothrow) ProbeProcess{job, child, ours, event, error_read, true, 0, {}} : nullptr;
    if (process != nullptr) {
        if (Greeted(process, timeout_ms, why, capacity)) return process;
        StopProbeProcess(process);
        return nullptr;
    }
    if (child != nullptr) {
        TerminateJobObject(job, kKilledExitCode);
        WaitForSingleObject(child, INFINITE);
        CloseHandle(child);
    }
    CloseIfOpen(&job);
    CloseIfOpen(&event);
    CloseIfOpen(&ours);
    CloseIfOpen(&error_read);
    return nullptr;
}

// One answer line; anything else is garbled. A helper that announced its end
// is waited for: how it ends is the file's.
void zqplatform::ProbeWithProcess(ProbeProcess *process, const char *path, bool checked, unsigned timeout_ms,
                                  ProbeResult *result) {
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    process->said_length = 0;
    char request[kProbeHeadLimit + 1 + kProbePathLimit];
    std::size_t path_length = std::strlen(path);
    std::size_t head_length = FormatProbeHead(path_length, checked, request, sizeof request);
    Transfer step = Transfer::kBroken;
    char answer[kProbeAnswerLimit];
    std::size_t length = 0;
    bool whole = false;
    if (head_length != 0) {
        std::memcpy(request + head_length, path, path_length);
        step = MoveAll(process, true, request, head_length + path_length, deadline);
        if (step == Transfer::kDone) step = ReadLine(process, answer, sizeof answer, &length, deadline, &whole);
    }
    if (step != Transfer::kDone) {
        *result = Failed(process, step, deadline);
    } else if (!whole || !IsProbeAnswer(answer, length)) {
        *result = Kill(process, ProbeEnd::kGarbled);
    } else {
        *result = ProbeResult{};
        result->end = ProbeEnd::kAnswered;
        result->verdict = answer[0];
        std::memcpy(result->text, answer + 2, length - 3);
        result->text[length - 3] = '\0';
        if (answer[1] == kProbeEnding) {
            ProbeResult end = Reap(process, deadline);
            bool clean = end.end == ProbeEnd::kExited && end.code == 0;
            if (!clean) *result = end;
            result->ended = true;
            result->at_exit = !clean;
        }
    }
    TakeSaid(process, result->said, sizeof result->said);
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
    CloseIfOpen(&process->error);
    delete process;
}
