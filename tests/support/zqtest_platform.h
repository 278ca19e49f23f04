// What the tests need of the operating system, one implementation per
// platform (posix/, win32/): the facts that differ between the platforms,
// scratch directories, file identities and child processes.
//
// Facilities that only one platform has come with a WhyNo...() function: the
// reason a test skips where the facility is missing, or nullptr where it
// exists. The facility itself fails where it is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zqtest {

// --- Facts --------------------------------------------------------------

bool OnWindows();

// The line ending a new settings file gets: "\n" on POSIX, "\r\n" on Windows.
const char *NewFileLineEnd();
// text, written with "\n", as a new settings file holds it on this platform.
std::string InNewFileForm(const std::string &text);

// Output that a program wrote to a text stream, with its line ends as "\n":
// the C library writes "\n" as "\r\n" on Windows.
std::string FromTextOutput(const std::string &output);

int CurrentProcessId();

// A library that every process here has loaded and that the system's own
// library search finds by this bare name: "libc.so.6", "kernel32.dll".
const char *LoadedSystemLibraryName();

// What the system's own library loader says when asked to open path and it
// refuses: dlerror() on POSIX, FormatMessageA's text on Windows; "" when it
// opened the file.
std::string SystemLoaderError(const std::string &path);

// --- Files and directories ----------------------------------------------

// A new, empty directory under the system's temporary directory, its name
// starting with prefix; empty when none could be made.
std::filesystem::path MakeScratchDirectory(const std::string &prefix);

// The names in a directory as the platform's own listing gives them, in its
// order, "." and ".." included where it lists them.
std::vector<std::string> ListDirectory(const std::string &directory);

// Which file a path names, and when it was last written: a file replaced
// by another of the same name gets another identity.
struct FileStamp {
    uint64_t volume = 0;
    uint64_t file = 0;
    int64_t write_time = 0;  // in the platform's finest unit
};
// false when the file cannot be looked at.
bool StampOf(const std::string &path, FileStamp *stamp);
bool SameFile(const FileStamp &a, const FileStamp &b);

// POSIX permission bits (umask, chmod).
const char *WhyNoPermissionBits();
unsigned SetUmask(unsigned mask);  // returns the previous mask
bool SetPermissionBits(const std::string &path, unsigned mode);
unsigned PermissionBitsOf(const std::string &path);

// Windows' file attributes.
const char *WhyNoFileAttributes();
constexpr unsigned kReadOnlyAttribute = 0x1;
constexpr unsigned kHiddenAttribute = 0x2;
constexpr unsigned kSystemAttribute = 0x4;
// Sets exactly these of the three; the others are cleared.
bool SetFileAttributeBits(const std::string &path, unsigned attributes);
// Which of the three are set.
unsigned FileAttributeBitsOf(const std::string &path);

// FIFOs in the file system.
const char *WhyNoFifos();
bool MakeFifo(const std::string &path);

// Symbolic links that this process can create.
const char *WhyNoSymlinks();

// Keeps other readers out of a file for as long as the returned object
// lives: no permission on POSIX, an exclusive open handle on Windows. Null
// when that failed.
std::shared_ptr<void> KeepReadersOut(const std::string &path);
// Why this process itself would still read such a file (POSIX root), or nullptr.
const char *WhyReadersGetIn();

// Open descriptors or handles of this process, to show leaks; -1 where the
// platform does not tell.
int OpenHandleCount();

// --- Processes ----------------------------------------------------------

// This program's own file.
std::string SelfPath();

struct ProgramRun {
    int status = -1;     // the exit status; -1 when the program did not run or end normally
    std::string output;  // its standard output, byte for byte
};
// Runs program with exactly these arguments (no shell in between) and waits.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &arguments);

// A child process whose standard output the parent reads.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // One byte of the child's output; false at its end.
    virtual bool ReadByte(char *byte) = 0;
    // Kills the child at once, without a chance to clean up, and waits for it.
    // true when it was still running and the kill ended it.
    virtual bool Kill() = 0;
};
// Starts program with the environment variable name=value added; null when
// it could not be started.
std::unique_ptr<ChildProcess> StartChild(const std::string &program, const std::string &name, const std::string &value);

// Makes this process a user without privileges (POSIX root gives itself up to
// nobody). true when that is done or not needed.
bool GiveUpPrivileges();

// --- The platform's own settings-file calls -----------------------------

// GetPrivateProfileStringA and WritePrivateProfileStringA, on Windows only.
const char *WhyNoSystemProfileCalls();
// The value, or fallback when the key is absent.
std::string SystemProfileGet(const std::string &path, const std::string &section, const std::string &key,
                             const std::string &fallback);
bool SystemProfileSet(const std::string &path, const std::string &section, const std::string &key,
                      const std::string &value);

}  // namespace zqtest
