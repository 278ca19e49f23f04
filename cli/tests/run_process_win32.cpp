// RunProcess on Windows: CreateProcessW with the command line quoted by the
// rules the child's C runtime splits it by, a Unicode environment block, and
// inheritable handles to the output files.
#include <windows.h>

#include <cwctype>

#include "run_process.h"
#include "zqportable/commandline.h"

namespace clitest {

namespace {

// Under Wine a start has been seen to fail once on a busy machine; a program
// that cannot start fails every attempt.
constexpr int kStartAttempts = 4;
constexpr DWORD kFirstRetryPauseMs = 50;

std::wstring Wide(const std::string &text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

// Variable names compare without regard to letter case on Windows.
bool NamesVariable(const std::wstring &entry, const std::wstring &name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (std::towupper(entry[at]) != std::towupper(name[at])) return false;
    }
    return true;
}

// The caller's environment with the start's settings put in, as the block
// CreateProcessW takes: entries ended by a NUL each, the block by another.
std::wstring EnvironmentBlock(const ProcessStart &start) {
    std::vector<std::wstring> entries;
    wchar_t *own = GetEnvironmentStringsW();
    for (const wchar_t *entry = own; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    if (own != nullptr) FreeEnvironmentStringsW(own);
    for (const auto &[name, value] : start.environment) {
        std::wstring wide_name = Wide(name);
        std::vector<std::wstring> kept;
        for (auto &entry : entries) {
            if (!NamesVariable(entry, wide_name)) kept.push_back(std::move(entry));
        }
        kept.push_back(wide_name + L"=" + Wide(value));
        entries = std::move(kept);
    }
    std::wstring block;
    for (const auto &entry : entries) block += entry + L'\0';
    return block + L'\0';
}

HANDLE OpenForChild(const std::string &path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The three handles the child gets, closed here when the start is over.
struct Streams {
    HANDLE in = OpenForChild("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out;
    HANDLE err;
    explicit Streams(const ProcessStart &start)
        : out(OpenForChild(start.out_file, GENERIC_WRITE, CREATE_ALWAYS)),
          err(OpenForChild(start.err_file, GENERIC_WRITE, CREATE_ALWAYS)) {}
    ~Streams() {
        for (HANDLE handle : {in, out, err}) {
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        }
    }
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;
    bool ok() const { return in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE; }
};

bool Start(const ProcessStart &start, const Streams &streams, PROCESS_INFORMATION *process) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams.in;
    startup.hStdOutput = streams.out;
    startup.hStdError = streams.err;
    std::wstring program = Wide(start.program);
    std::wstring line = Wide(zqplatform::CommandLine(start.program, start.arguments));
    std::wstring environment = EnvironmentBlock(start);
    std::wstring directory = Wide(start.directory);
    return CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                          &environment[0], directory.empty() ? nullptr : directory.c_str(), &startup, process) != 0;
}

}  // namespace

int RunProcess(const ProcessStart &start) {
    Streams streams(start);
    if (!streams.ok()) return -1;
    PROCESS_INFORMATION process = {};
    bool started = Start(start, streams, &process);
    for (int attempt = 1; !started && attempt < kStartAttempts; ++attempt) {
        Sleep(kFirstRetryPauseMs << attempt);
        started = Start(start, streams, &process);
    }
    if (!started) return -1;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    bool ended = GetExitCodeProcess(process.hProcess, &code) != 0;
    CloseHandle(process.hProcess);
    return ended ? static_cast<int>(code) : -1;
}

}  // namespace clitest
