// The tests' platform layer on POSIX.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zqtest_platform.h"

// POSIX leaves it to the program to declare this; both ways of starting a child below build on it.
extern char **environ;

namespace zqtest {
namespace {

// Reads until the other end is closed. True means end of file was reached, false a read error, and
// what arrived before an error stays in out.
bool ReadAll(int fd, std::string *out) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        out->append(chunk, static_cast<std::size_t>(n));
    }
}

// Gives the raw wait status, to be taken apart with the WIF macros, or -1 if waiting failed. A
// wait interrupted by a signal is started again.
int WaitFor(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Spawns program with its standard output on a pipe; the read end in *output.
pid_t Spawn(const std::string &program, const std::vector<std::string> &arguments, char **environment, int *output) {
    // The pointers refer to the caller's strings, which must outlive the spawn call; the list has
    // to end in a null pointer.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t child = -1;
    // posix_spawn returns an error number and may leave child unspecified on failure, so it is set
    // back to -1 for the test below.
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environment) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or reading would never see end of file after
    // the child exits.
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        return -1;
    }
    *output = pipe_fds[0];
    return child;
}

// Owns a running child and the read end of its output pipe; destroying it kills and reaps the
// child, then closes the pipe.
class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, int output) : pid_(pid), output_(output) {}
    ~PosixChild() override {
        Kill();
        close(output_);
    }
    // False covers both end of output and a read error.
    bool ReadByte(char *byte) override {
        ssize_t n;
        do {
            n = read(output_, byte, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }
    // True only if SIGKILL is what ended the child; one that had already exited gives false but is
    // still reaped. Clearing pid_ makes a second call, such as the destructor's, harmless, since
    // the number may by then belong to another process.
    bool Kill() override {
        if (pid_ < 0) return false;
        kill(pid_, SIGKILL);
        int status = WaitFor(pid_);
        pid_ = -1;
        return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_;
    int output_;
};

}  // namespace

bool OnWindows() { return false; }

const char *NewFileLineEnd() { return "\n"; }

std::string InNewFileForm(const std::string &text) { return text; }

std::string FromTextOutput(const std::string &output) { return output; }

int CurrentProcessId() { return static_cast<int>(getpid()); }

const char *LoadedSystemLibraryName() { return "libc.so.6"; }

// Empty if the library loads. The loader's text is copied at once because a later dl call may
// overwrite it.
std::string SystemLoaderError(const std::string &path) {
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) {
        dlclose(module);
        return std::string();
    }
    const char *text = dlerror();
    return text != nullptr ? text : "";
}

// mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards; an
// empty path reports failure.
std::filesystem::path MakeScratchDirectory(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    return mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
}

// The entries "." and ".." are included, the order is whatever readdir gives, and a directory that
// cannot be opened gives an empty list.
std::vector<std::string> ListDirectory(const std::string &directory) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(directory.c_str())) {
        while (const dirent *item = readdir(dir)) names.push_back(item->d_name);
        closedir(dir);
    }
    return names;
}

bool StampOf(const std::string &path, FileStamp *stamp) {
    struct stat info;
    // lstat stamps a symbolic link itself, not the file it points to.
    if (lstat(path.c_str(), &info) != 0) return false;
    stamp->volume = static_cast<uint64_t>(info.st_dev);
    stamp->file = static_cast<uint64_t>(info.st_ino);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    stamp->write_time = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

// The write time is left out, so a file rewritten in place is still the same file.
bool SameFile(const FileStamp &a, const FileStamp &b) { return a.volume == b.volume && a.file == b.file; }

const char *WhyNoPermissionBits() { return nullptr; }

unsigned SetUmask(unsigned mask) { return static_cast<unsigned>(umask(static_cast<mode_t>(mask))); }

bool SetPermissionBits(const std::string &path, unsigned mode) {
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// Follows links, unlike StampOf. A result of 0 means either no bits set or a failed stat.
unsigned PermissionBitsOf(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

const char *WhyNoFileAttributes() { return "POSIX files have no read-only, hidden or system attribute"; }

bool SetFileAttributeBits(const std::string &, unsigned) { return false; }

unsigned FileAttributeBitsOf(const std::string &) { return 0; }

const char *WhyNoFifos() { return nullptr; }

bool MakeFifo(const std::string &path) { return mkfifo(path.c_str(), 0644) == 0; }

const char *WhyNoSymlinks() { return nullptr; }

// The handle owns a copy of the path, and releasing its last reference sets the mode to 0644,
// whatever it was before. Null means the mode could not be changed.
std::shared_ptr<void> KeepReadersOut(const std::string &path) {
    if (chmod(path.c_str(), 0) != 0) return nullptr;
    return std::shared_ptr<void>(new std::string(path), [](void *kept) {
        auto *name = static_cast<std::string *>(kept);
        chmod(name->c_str(), 0644);
        delete name;
    });
}

const char *WhyReadersGetIn() {
    return geteuid() == 0 ? "running as root: permissions do not stop this process's own reads" : nullptr;
}

// The count includes ".", ".." and the descriptor opendir itself uses, so it is meant for
// comparing two calls: the surplus is the same in both. -1 means the listing is unavailable.
int OpenHandleCount() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
        return count;
    }
    return -1;
}

std::string SelfPath() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    // readlink writes no terminator, so the string is cut to the length returned, or to empty on
    // failure.
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path;
}

ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &arguments) {
    ProgramRun run;
    int output = -1;
    pid_t child = Spawn(program, arguments, environ, &output);
    if (child < 0) return run;
    // Output is drained before waiting: a child that fills the pipe blocks until someone reads,
    // and waiting first would then hang both.
    ReadAll(output, &run.output);
    close(output);
    int status = WaitFor(child);
    // A child that exits with 3 gives 3; one ended by a signal gives -1.
    run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::unique_ptr<ChildProcess> StartChild(const std::string &program, const std::string &name,
                                         const std::string &value) {
    // The new setting goes first; an inherited entry of the same name is not removed and follows
    // it.
    std::vector<std::string> entries{name + "=" + value};
    for (char **entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    std::vector<char *> environment;
    // Pointers are taken only once entries is complete, since growing the vector could move the
    // strings.
    for (std::string &entry : entries) environment.push_back(&entry[0]);
    environment.push_back(nullptr);
    int output = -1;
    pid_t child = Spawn(program, {}, environment.data(), &output);
    if (child < 0) return nullptr;
    return std::make_unique<PosixChild>(child, output);
}

// The group must change first, because after setuid the process no longer has the right to change
// it. A process not running as root reports true unchanged.
bool GiveUpPrivileges() { return getuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

const char *WhyNoSystemProfileCalls() {
    return "GetPrivateProfileStringA and WritePrivateProfileStringA are Windows' own";
}

// With no system call to ask, every lookup answers as if the key were absent.
std::string SystemProfileGet(const std::string &, const std::string &, const std::string &,
                             const std::string &fallback) {
    return fallback;
}

bool SystemProfileSet(const std::string &, const std::string &, const std::string &, const std::string &) {
    return false;
}

}  // namespace zqtest
