// The tests' platform layer on Windows.
#include <windows.h>

#include <cstdio>
#include <random>

#include "zqportable/commandline.h"
#include "zqtest_platform.h"

namespace zqtest {
namespace {

// Kill() tells its own kill from a normal end by this exit code, so no child may end with it by
// itself.
constexpr UINT kKilledExitCode = 0xDEAD;
// Lets others go on reading, writing, renaming or deleting a file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Says on the standard error which call failed and why; false.
bool ReportFailure(const char *call, const std::string &program) {
    // Taken before anything else, since the calls that follow may overwrite the thread's last
    // error.
    DWORD error = GetLastError();
    std::fprintf(stderr, "%s failed for %s: error %lu\n", call, program.c_str(), static_cast<unsigned long>(error));
    return false;
}

// Starts the program with its standard output on a pipe; the read end in *output.
bool Spawn(const std::string &program, const std::vector<std::string> &arguments, PROCESS_INFORMATION *process,
           HANDLE *output) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return ReportFailure("CreatePipe", program);
    // CreatePipe made both ends inheritable. The child is to get only the write end, so the read
    // end is taken out of the inheritance.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // CreateProcessA takes the command line as a writable buffer, hence a local string and
    // &line[0] instead of c_str().
    std::string line = zqplatform::CommandLine(program, arguments);
    BOOL started =
        CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, process);
    // Reported before the handles are closed, because CloseHandle could change the error that
    // GetLastError gives.
    if (!started) ReportFailure("CreateProcessA", program);
    // The parent's copy has to go: a pipe ends only when its last write handle is closed, so a
    // reader would otherwise wait forever after the child's end.
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return false;
    }
    // From here the caller owns process->hProcess and *output and must close both. After a failure
    // nothing is left open and *output is unchanged.
    CloseHandle(process->hThread);
    *output = read_end;
    return true;
}

// Owns both handles that Spawn hands out. The destructor kills the child before closing them, so a
// test that ends early leaves no process behind.
class Win32Child : public ChildProcess {
public:
    Win32Child(HANDLE process, HANDLE output) : process_(process), output_(output) {}
    ~Win32Child() override {
        Kill();
        CloseHandle(output_);
        CloseHandle(process_);
    }
    bool ReadByte(char *byte) override {
        DWORD got = 0;
        // When the child has ended and the pipe is drained, ReadFile fails with a broken pipe,
        // which gives the false that marks the end.
        return ReadFile(output_, byte, 1, &got, nullptr) && got == 1;
    }
    bool Kill() override {
        // A second call, such as the destructor's after a test's own Kill(), does nothing and
        // gives false.
        if (done_) return false;
        done_ = true;
        // A wait of 0 ms only asks: a timeout means that the child has not ended yet.
        bool running = WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
        TerminateProcess(process_, kKilledExitCode);
        // TerminateProcess does not wait for the end, and until then the exit code would read as
        // still active.
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        // The child may end by itself between the first wait and the kill. Its exit code is then
        // its own, and the result is false although it was running a moment before.
        return running && GetExitCodeProcess(process_, &code) && code == kKilledExitCode;
    }

private:
    HANDLE process_;
    HANDLE output_;
    bool done_ = false;
};

}  // namespace

bool OnWindows() { return true; }

const char *NewFileLineEnd() { return "\r\n"; }

// "a\nb" becomes "a\r\nb". The text must not hold "\r\n" already, as that would become "\r\r\n".
std::string InNewFileForm(const std::string &text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

std::string FromTextOutput(const std::string &output) {
    std::string converted;
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Drops only a '\r' right before a '\n': "a\r\n" gives "a\n", while a lone '\r' or one at
        // the very end stays.
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
        converted += output[i];
    }
    return converted;
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

const char *LoadedSystemLibraryName() { return "kernel32.dll"; }

std::string SystemLoaderError(const std::string &path) {
    // Keeps Windows from showing an error box for a file it cannot load, which would hold the test
    // up until someone closed it.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path.c_str());
    // Read before SetErrorMode and used only when the load failed.
    DWORD error = GetLastError();
    SetErrorMode(previous);
    if (module != nullptr) {
        FreeLibrary(module);
        return std::string();
    }
    char text[512] = "";
    // Some system messages hold inserts such as %1. No arguments are given for them, so they must
    // be left as they are.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
    return std::string(text, length);
}

std::filesystem::path MakeScratchDirectory(const std::string &prefix) {
    std::random_device random;
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    for (int attempt = 0; !error && attempt < 100; ++attempt) {
        std::filesystem::path candidate = base / (prefix + std::to_string(random()));
        // An existing directory gives false without an error, so the loop tries another number; a
        // real error ends it.
        if (std::filesystem::create_directory(candidate, error)) return candidate;
    }
    return std::filesystem::path();
}

std::vector<std::string> ListDirectory(const std::string &directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    bool has_separator = !directory.empty() && (directory.back() == '/' || directory.back() == '\\');
    HANDLE search = FindFirstFileA((directory + (has_separator ? "*" : "\\*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

bool StampOf(const std::string &path, FileStamp *stamp) {
    // Access 0 asks for the file's data about itself only, so this works even while KeepReadersOut
    // holds the file. The flags let directories be opened and make a link be looked at itself
    // instead of its target.
    HANDLE file = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL found = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!found) return false;
    stamp->volume = info.dwVolumeSerialNumber;
    // The index comes in two halves: high 1 and low 2 give 0x100000002. The write time below is
    // joined the same way and counts units of 100 ns.
    stamp->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp->write_time = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
    return true;
}

// A file index is unique only within its volume, so both must match. The write time is left out: a
// file rewritten in place is still the same file.
bool SameFile(const FileStamp &a, const FileStamp &b) { return a.volume == b.volume && a.file == b.file; }

const char *WhyNoPermissionBits() {
    return "Windows has no POSIX permission bits or umask: access to a file comes from its ACL";
}

unsigned SetUmask(unsigned) { return 0; }

bool SetPermissionBits(const std::string &, unsigned) { return false; }

unsigned PermissionBitsOf(const std::string &) { return 0; }

const char *WhyNoFileAttributes() { return nullptr; }

bool SetFileAttributeBits(const std::string &path, unsigned attributes) {
    DWORD native = 0;
    if (attributes & kReadOnlyAttribute) native |= FILE_ATTRIBUTE_READONLY;
    if (attributes & kHiddenAttribute) native |= FILE_ATTRIBUTE_HIDDEN;
    if (attributes & kSystemAttribute) native |= FILE_ATTRIBUTE_SYSTEM;
    // The call replaces the whole set, so attributes outside the three go too.
    // FILE_ATTRIBUTE_NORMAL is how Windows spells "none" and is valid only alone.
    return SetFileAttributesA(path.c_str(), native == 0 ? FILE_ATTRIBUTE_NORMAL : native) != 0;
}

unsigned FileAttributeBitsOf(const std::string &path) {
    DWORD native = GetFileAttributesA(path.c_str());
    // The failure value has every bit set, so a missing file would otherwise seem to have all
    // three attributes.
    if (native == INVALID_FILE_ATTRIBUTES) return 0;
    unsigned attributes = 0;
    if (native & FILE_ATTRIBUTE_READONLY) attributes |= kReadOnlyAttribute;
    if (native & FILE_ATTRIBUTE_HIDDEN) attributes |= kHiddenAttribute;
    if (native & FILE_ATTRIBUTE_SYSTEM) attributes |= kSystemAttribute;
    return attributes;
}

const char *WhyNoFifos() { return "Windows has no FIFOs in the file system; its named pipes live apart"; }

bool MakeFifo(const std::string &) { return false; }

const char *WhyNoSymlinks() {
    return "MinGW's std::filesystem cannot make symbolic links, Wine's CreateSymbolicLink makes none, "
           "and Windows itself allows them only with a privilege";
}

std::shared_ptr<void> KeepReadersOut(const std::string &path) {
    // Share mode 0 makes other attempts to open the file for reading fail while this handle is
    // open, those of this process included.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::shared_ptr<void>(file, [](void *handle) { CloseHandle(handle); });
}

const char *WhyReadersGetIn() { return nullptr; }

// Wine answers 0, which no real process has.
int OpenHandleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0 ? static_cast<int>(count) : -1;
}

std::string SelfPath() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        // A path that does not fit is cut and n equals the buffer's size, so only a smaller n is a
        // whole path. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &arguments) {
    ProgramRun run;
    PROCESS_INFORMATION process;
    HANDLE output = nullptr;
    if (!Spawn(program, arguments, &process, &output)) return run;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(output, chunk, sizeof chunk, &got, nullptr) && got > 0) run.output.append(chunk, got);
    CloseHandle(output);
    // Waits only after the output is read to its end. The other way round, a child that filled the
    // pipe would block on its write and never exit.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // Codes above the int range turn negative: 0xC0000005, an access violation, becomes
    // -1073741819.
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    CloseHandle(process.hProcess);
    return run;
}

// Under Wine a start has failed once on a busy machine (CreateProcessA, which
// Wine also fails when the new process ends before its start-up is done) and
// not again in a thousand starts. A failed start is tried again a few times,
// each failure reported; a program that cannot start fails every attempt.
constexpr int kStartAttempts = 4;
constexpr DWORD kFirstRetryPauseMs = 50;

std::unique_ptr<ChildProcess> StartChild(const std::string &program, const std::string &name,
                                         const std::string &value) {
    // The child inherits this process's environment as it is at the start.
    if (!SetEnvironmentVariableA(name.c_str(), value.c_str())) return nullptr;
    PROCESS_INFORMATION process;
    HANDLE output = nullptr;
    bool started = Spawn(program, {}, &process, &output);
    for (int attempt = 1; !started && attempt < kStartAttempts; ++attempt) {
        // attempt starts at 1, so the pauses are 100, 200 and 400 ms before the second, third and
        // fourth start.
        Sleep(kFirstRetryPauseMs << attempt);
        started = Spawn(program, {}, &process, &output);
    }
    // Removed whether or not the start worked, so that children started later do not inherit it.
    SetEnvironmentVariableA(name.c_str(), nullptr);
    if (!started) return nullptr;
    return std::make_unique<Win32Child>(process.hProcess, output);
}

bool GiveUpPrivileges() { return true; }

const char *WhyNoSystemProfileCalls() { return nullptr; }

std::string SystemProfileGet(const std::string &path, const std::string &section, const std::string &key,
                             const std::string &fallback) {
    std::string value(4096, '\0');
    // n leaves out the terminator, so a value is cut at 4095 characters. Windows looks for a path
    // without a directory in its own directory, so path should be a full one.
    DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback.c_str(), &value[0],
                                       static_cast<DWORD>(value.size()), path.c_str());
    value.resize(n);
    return value;
}

bool SystemProfileSet(const std::string &path, const std::string &section, const std::string &key,
                      const std::string &value) {
    // A null key or value would delete entries; c_str() is never null, so an empty value is
    // written as an empty one.
    return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.c_str()) != 0;
}

}  // namespace zqtest
