// The probe helper on POSIX: posix_spawn in a process group of its own, one
// stream socket pair as its descriptor 3 (a socket, so that a write to a
// helper that died is an error, not SIGPIPE in the host), its standard input
// and output on /dev/null so that a plugin's own reads and writes never touch
// the exchange, and its standard error a pipe to the library: what the helper
// or the system loader says there becomes the detail of the file's verdict,
// never text in the host's log.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zqplatform/probeprocess.h"
#include "zqportable/probeprotocol.h"

extern char **environ;

// Where the helper lies relative to the library's directory: installed, and
// in the build tree (set by the build, both relative).
#ifndef ZQ_PROBE_FROM_LIBDIR
#define ZQ_PROBE_FROM_LIBDIR "../libexec/zqpluginmgr/zqprobe"
#endif
#ifndef ZQ_PROBE_FROM_BUILD
#define ZQ_PROBE_FROM_BUILD "../bin/zqprobe"
#endif

namespace {
// Bytes of the helper's standard error kept per file; the rest is read and
// dropped, so that a chatty plugin never blocks the helper on a full pipe.
constexpr std::size_t kRawSaidLimit = 1024;
}  // namespace

struct zqplatform::ProbeProcess {
    pid_t pid;
    int socket;
    int error;  // the read end of the helper's standard error, non-blocking
    std::size_t said_length;
    char said[kRawSaidLimit];
};

namespace {

using zqplatform::ProbeEnd;
using zqplatform::ProbeResult;

constexpr int kHelperDescriptor = 3;

long long NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A descriptor that is not the helper's number itself: dup2 onto the same
// number would leave close-on-exec set.
int AwayFromHelperNumber(int fd) {
    if (fd != kHelperDescriptor) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kHelperDescriptor + 1);
    close(fd);
    return moved;
}

bool SendAll(int fd, const char *bytes, std::size_t length) {
    while (length > 0) {
        ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Head and path in one send: one system call, and one read for the helper.
bool SendRequest(int fd, const char *path, bool checked) {
    char request[zqplatform::kProbeHeadLimit + 1 + zqplatform::kProbePathLimit];
    std::size_t path_length = std::strlen(path);
    std::size_t head_length = zqplatform::FormatProbeHead(path_length, checked, request, sizeof request);
    if (head_length == 0) return false;
    std::memcpy(request + head_length, path, path_length);
    return SendAll(fd, request, head_length + path_length);
}

// Takes in what the helper's standard error holds now, without waiting.
void DrainSaid(zqplatform::ProbeProcess *process) {
    if (process->error < 0) return;
    for (;;) {
        char chunk[512];
        ssize_t got = read(process->error, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::size_t room = sizeof process->said - process->said_length;
        std::size_t kept = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
        std::memcpy(process->said + process->said_length, chunk, kept);
        process->said_length += kept;
    }
}

// drain: read what is in the pipe first (not needed after an answer of a
// helper that serves on: see ProbeWithProcess).
void TakeSaid(zqplatform::ProbeProcess *process, char *area, std::size_t room, bool drain = true) {
    if (drain) DrainSaid(process);
    zqplatform::EscapeProbeText(process->said, process->said_length, area, room);
    process->said_length = 0;
}

// Ends the whole group: a plugin may have started processes of its own.
ProbeResult Kill(zqplatform::ProbeProcess *process, ProbeEnd end) {
    kill(-process->pid, SIGKILL);
    kill(process->pid, SIGKILL);
    while (waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process->pid = -1;
    ProbeResult result{};
    result.end = end;
    result.ended = true;
    return result;
}

// The helper closed its end: it ended, or is ending. Waits for it until the
// deadline; one that keeps running without its end is killed.
ProbeResult Reap(zqplatform::ProbeProcess *process, long long deadline) {
    int status = 0;
    for (;;) {
        pid_t got = waitpid(process->pid, &status, WNOHANG);
        if (got == process->pid) break;
        if (got < 0 && errno != EINTR) return Kill(process, ProbeEnd::kTimedOut);
        if (NowMs() >= deadline) return Kill(process, ProbeEnd::kTimedOut);
        DrainSaid(process);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill(-process->pid, SIGKILL);  // what it left behind
    process->pid = -1;
    ProbeResult result{};
    result.ended = true;
    result.end = WIFSIGNALED(status) ? ProbeEnd::kSignal : ProbeEnd::kExited;
    result.code = WIFSIGNALED(status) ? WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

enum class Wait { kLine, kClosed, kLate, kTooLong };

// Reads up to and with a '\n' into line (at most capacity bytes), taking in
// the helper's standard error meanwhile, until the deadline.
Wait ReadLine(zqplatform::ProbeProcess *process, char *line, std::size_t capacity, std::size_t *length,
              long long deadline) {
    *length = 0;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) return Wait::kLate;
        struct pollfd waits[2] = {{process->socket, POLLIN, 0}, {process->error, POLLIN, 0}};
        int ready = poll(waits, process->error >= 0 ? 2 : 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (ready < 0 && errno != EINTR) return Wait::kClosed;
        if (ready <= 0) continue;
        if (process->error >= 0 && waits[1].revents != 0) {
            DrainSaid(process);
            if ((waits[1].revents & POLLIN) == 0) {  // its end closed: no more to read there
                close(process->error);
                process->error = -1;
            }
        }
        if (waits[0].revents == 0) continue;
        // The helper sends one line and then waits for the library: a byte
        // beyond the line is no answer.
        ssize_t count = recv(process->socket, line + *length, capacity - *length, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return Wait::kClosed;
        *length += static_cast<std::size_t>(count);
        const void *end = std::memchr(line, '\n', *length);
        if (end != nullptr) return static_cast<const char *>(end) == line + *length - 1 ? Wait::kLine : Wait::kTooLong;
        if (*length == capacity) return Wait::kTooLong;
    }
}

std::string DirectoryOf(const char *file) {
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr && slash != file ? std::string(file, static_cast<std::size_t>(slash - file))
                                             : std::string();
}

bool Holds(const std::vector<std::string> &list, const std::string &item) {
    for (const std::string &known : list) {
        if (known == item) return true;
    }
    return false;
}

// The directories of the libraries this process has loaded, in load order,
// and the dynamic loader's own (named by the program's PT_INTERP), which is
// the system's.
struct Loaded {
    std::vector<std::string> directories;
    std::string loader;
};

int AddLoadedDirectory(struct dl_phdr_info *info, std::size_t, void *data) {
    auto *loaded = static_cast<Loaded *>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {  // the program
        for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
            if (info->dlpi_phdr[index].p_type == PT_INTERP)
                loaded->loader =
                    DirectoryOf(reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[index].p_vaddr));
        }
        return 0;
    }
    std::string directory = DirectoryOf(info->dlpi_name);
    if (!directory.empty() && !Holds(loaded->directories, directory)) loaded->directories.push_back(directory);
    return 0;
}

std::vector<std::string> SplitPath(const char *list) {
    std::vector<std::string> parts;
    if (list == nullptr) return parts;
    for (const char *at = list;;) {
        const char *end = std::strchr(at, ':');
        std::string part = end != nullptr ? std::string(at, static_cast<std::size_t>(end - at)) : std::string(at);
        if (!part.empty()) parts.push_back(part);
        if (end == nullptr) return parts;
        at = end + 1;
    }
}

// The loader's search list for the C library: a program's old-style
// DT_RPATH, the library path, then the system's directories (the C library
// has no run path of its own).
std::vector<std::string> SearchListOfTheCLibrary(std::string *c_directory) {
    std::vector<std::string> list;
    Dl_info c_library;
    if (dladdr(reinterpret_cast<void *>(&getpid), &c_library) == 0 || c_library.dli_fname == nullptr) return list;
    *c_directory = DirectoryOf(c_library.dli_fname);
    void *self = dlopen(c_library.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) return list;
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<char> area(size.dls_size);
        auto *info = reinterpret_cast<Dl_serinfo *>(area.data());
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned index = 0; index < info->dls_cnt; ++index) list.push_back(info->dls_serpath[index].dls_name);
        }
    }
    dlclose(self);
    return list;
}

// The system's directories: the search list from the C library's own
// directory on (what comes before it is the program's DT_RPATH and the
// library path, which are the host's own); without it there, the list but
// for the library path.
std::vector<std::string> SystemDirectories(const std::vector<std::string> &library_path) {
    std::string c_directory;
    std::vector<std::string> list = SearchListOfTheCLibrary(&c_directory);
    std::vector<std::string> system;
    bool reached = false;
    for (const std::string &directory : list) reached = reached || directory == c_directory;
    bool from_c_directory = reached;
    reached = false;
    for (const std::string &directory : list) {
        reached = reached || directory == c_directory;
        if (from_c_directory ? reached : !Holds(library_path, directory)) system.push_back(directory);
    }
    if (!c_directory.empty()) system.push_back(c_directory);
    return system;
}

// The library path the helper starts with: the directories of the libraries
// this process has loaded but for the system's (where the helper's loader
// looks anyway, and where a plugin's own run path must keep coming first), so
// that a plugin finds there what the host has loaded (this library, above
// all, which hosts find through their run path), then the host's own
// library path.
std::string HelperLibraryPath() {
    const char *inherited = std::getenv("LD_LIBRARY_PATH");
    std::vector<std::string> library_path = SplitPath(inherited);
    std::vector<std::string> system = SystemDirectories(library_path);
    Loaded loaded;
    dl_iterate_phdr(AddLoadedDirectory, &loaded);
    if (!loaded.loader.empty()) system.push_back(loaded.loader);
    std::string joined;
    for (const std::string &directory : loaded.directories) {
        if (Holds(system, directory)) continue;
        if (!joined.empty()) joined += ':';
        joined += directory;
    }
    for (const std::string &part : library_path) {
        if (!joined.empty()) joined += ':';
        joined += part;
    }
    return joined;
}

// This process's environment with the helper's library path.
struct HelperEnvironment {
    std::string library_path;
    std::vector<char *> entries;
    HelperEnvironment() : library_path("LD_LIBRARY_PATH=" + HelperLibraryPath()) {
        for (char **entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) entries.push_back(*entry);
        }
        entries.push_back(&library_path[0]);
        entries.push_back(nullptr);
    }
};

void Explain(char *why, std::size_t capacity, const char *text, const char *said) {
    if (said[0] != '\0') std::snprintf(why, capacity, "%s; it said: %s", text, said);
    else std::snprintf(why, capacity, "%s", text);
}

// The greeting, before any file: a program that ends, stays silent or says
// anything else is no helper of this protocol.
bool Greeted(zqplatform::ProbeProcess *process, unsigned timeout_ms, char *why, std::size_t capacity) {
    long long deadline = NowMs() + timeout_ms;
    char line[zqplatform::kProbeGreetingLength + 1];
    std::size_t length = 0;
    Wait got = ReadLine(process, line, sizeof line, &length, deadline);
    if (got == Wait::kLine && length == zqplatform::kProbeGreetingLength &&
        std::memcmp(line, zqplatform::kProbeGreeting, length) == 0)
        return true;
    zqplatform::MissingGreeting how =
        got == Wait::kLate ? zqplatform::MissingGreeting::kLate : zqplatform::MissingGreeting::kWrong;
    long code = 0;
    if (got == Wait::kClosed) {
        ProbeResult end = Reap(process, deadline);
        how = end.end == ProbeEnd::kSignal   ? zqplatform::MissingGreeting::kSignal
              : end.end == ProbeEnd::kExited ? zqplatform::MissingGreeting::kExited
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

bool Spawn(const char *program, int channel, int error, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawn_file_actions_adddup2(&actions, channel, kHelperDescriptor);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // The host's process number: the helper ends when its parent is no longer this process.
    char parent[32];
    std::snprintf(parent, sizeof parent, "%ld", static_cast<long>(getpid()));
    char *arguments[] = {const_cast<char *>(program), const_cast<char *>(zqplatform::kProbeArgument), parent, nullptr};
    bool started = false;
    try {
        HelperEnvironment environment;
        started = posix_spawn(pid, program, &actions, &attributes, arguments, environment.entries.data()) == 0;
    } catch (const std::bad_alloc &) {
        started = false;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return started;
}

}  // namespace

bool zqplatform::IsRunnableProgram(const char *path) {
    struct stat info;
    return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
           access(path, X_OK) == 0;
}

// The library's own file, through the address of this function: the real
// path, so that a link to the library elsewhere still leads to its helper.
bool zqplatform::DefaultProbeHelper(char *path, std::size_t capacity) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&zqplatform::DefaultProbeHelper), &info) == 0 || info.dli_fname == nullptr)
        return false;
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real) == nullptr) return false;
    char *slash = std::strrchr(real, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    const char *const relative[] = {ZQ_PROBE_FROM_LIBDIR, ZQ_PROBE_FROM_BUILD};
    bool formed = false;
    for (const char *candidate : relative) {
        char joined[PATH_MAX];
        int length = std::snprintf(joined, sizeof joined, "%s/%s", real, candidate);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof joined) continue;
        // The helper's own path, without "..": the one messages name.
        char found[PATH_MAX];
        const char *named = IsRunnableProgram(joined) && realpath(joined, found) != nullptr ? found : joined;
        std::size_t named_length = std::strlen(named);
        if (named_length >= capacity) continue;
        if (!formed || named == found) std::memcpy(path, named, named_length + 1);
        formed = true;
        if (named == found) return true;
    }
    return formed;
}

zqplatform::ProbeProcess *zqplatform::StartProbeProcess(const char *program, unsigned timeout_ms, char *why,
                                                        std::size_t capacity) {
    Explain(why, capacity, "it could not be started", "");
    int ends[2];
    int error[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    if (pipe2(error, O_CLOEXEC) != 0) {
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }
    ends[1] = AwayFromHelperNumber(ends[1]);
    fcntl(error[0], F_SETFL, O_NONBLOCK);
    pid_t pid = -1;
    bool started = ends[1] >= 0 && Spawn(program, ends[1], error[1], &pid);
    if (ends[1] >= 0) close(ends[1]);
    close(error[1]);
    auto *process = started ? new (std::nothrow) ProbeProcess{pid, ends[0], error[0], 0, {}} : nullptr;
    if (process != nullptr && Greeted(process, timeout_ms, why, capacity)) return process;
    if (process != nullptr) {
        StopProbeProcess(process);
        return nullptr;
    }
    if (started) {
        ProbeProcess orphan{pid, -1, -1, 0, {}};
        Kill(&orphan, ProbeEnd::kTimedOut);
    }
    close(ends[0]);
    close(error[0]);
    return nullptr;
}

// One answer line; anything else is garbled. A helper that announced its end
// is waited for: how it ends is the file's.
void zqplatform::ProbeWithProcess(ProbeProcess *process, const char *path, bool checked, unsigned timeout_ms,
                                  ProbeResult *result) {
    long long deadline = NowMs() + timeout_ms;
    process->said_length = 0;
    char answer[kProbeAnswerLimit];
    std::size_t length = 0;
    Wait got = SendRequest(process->socket, path, checked) ? ReadLine(process, answer, sizeof answer, &length, deadline)
                                                           : Wait::kClosed;
    bool serves_on = false;
    if (got == Wait::kLine && IsProbeAnswer(answer, length)) {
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
        serves_on = !result->ended;
    } else if (got == Wait::kClosed) {
        *result = Reap(process, deadline);
    } else {
        *result = Kill(process, got == Wait::kLate ? ProbeEnd::kTimedOut : ProbeEnd::kGarbled);
    }
    // What a helper that serves on said of this file it wrote before its
    // answer: the wait that saw the answer found the pipe ready too and took
    // it in, so one more read would find it empty.
    TakeSaid(process, result->said, sizeof result->said, !serves_on);
}

// Closing the socket ends an idle helper by itself; the kill makes sure of it
// and of anything it started.
void zqplatform::StopProbeProcess(ProbeProcess *process) {
    if (process == nullptr) return;
    close(process->socket);
    if (process->error >= 0) close(process->error);
    if (process->pid > 0) Kill(process, ProbeEnd::kTimedOut);
    delete process;
}
