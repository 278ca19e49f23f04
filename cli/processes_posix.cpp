// pimgr's process calls on POSIX: /proc/self/exe, exit handlers, and
// children run by posix_spawn in a process group of their own, ended with
// everything they started.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "system.h"

extern char **environ;

namespace pimgr {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// What RunChild's reader does with each piece it reads, and how long a
// restarted time limit runs.
struct ReadWatch {
    const OutputWatch &heard;
    std::chrono::seconds limit;
};

// true once the child has ended. It is left unreaped, so that its id still
// names it (and its group) afterwards.
bool HasEnded(pid_t child) {
    siginfo_t info;
    info.si_pid = 0;
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid == child;
}

// Reads the child's output until it has ended and closed its end, or until
// the deadline: true when it ended. A process the child started may hold the
// pipe open after the child is gone; what is there by then is read.
bool ReadUntilEnded(pid_t child, int fd, Clock::time_point deadline, const ReadWatch &watch, std::string *output) {
    char chunk[4096];
    bool closed = false;
    int reads_after_deadline = 0;  // bounded: a process may write without end
    for (;;) {
        bool ended = HasEnded(child);
        bool late = MillisecondsLeft(deadline) == 0;  // what is there is still read
        if (late && ++reads_after_deadline > 64) return ended;
        struct pollfd ready = {fd, POLLIN, 0};
        int wait = ended || closed || late ? 0 : std::min(MillisecondsLeft(deadline), 50);
        int polled = closed ? 0 : poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) continue;
        if (polled > 0) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) {
                std::string piece(chunk, static_cast<std::size_t>(got));
                output->append(piece);
                if (watch.heard && watch.heard(piece)) {
                    deadline = Clock::now() + watch.limit;
                    reads_after_deadline = 0;
                }
            }
            closed = got <= 0;
            continue;
        }
        if (ended || late) return ended;
        if (closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ChildOutcome OutcomeOf(int status, std::string output) {
    ChildOutcome outcome;
    outcome.output = std::move(output);
    if (WIFSIGNALED(status)) {
        outcome.end = ChildOutcome::End::kCrashed;
        outcome.crash = "signal " + std::to_string(WTERMSIG(status));
    } else {
        outcome.end = ChildOutcome::End::kExited;
        outcome.exit_code = WEXITSTATUS(status);
    }
    return outcome;
}

pid_t Spawn(const std::string &path, const std::vector<std::string> &arguments, int output_fd, int unused_fd) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output_fd);
    posix_spawn_file_actions_addclose(&actions, unused_fd);
    // A group of its own, so that the child and what it forks end together.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    int failed = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? child : -1;
}

// A process that leaves the group (setsid) escapes a kill of the group. As a
// subreaper, pimgr becomes the parent of every such orphan once the process
// that started it has ended, and can end it in turn.
void BecomeSubreaper() {
#if defined(__linux__)
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif
}

// Our own children but the one named, from /proc: the orphans the subreaper
// has taken in.
std::vector<pid_t> OrphansBeside(pid_t child) {
    std::vector<pid_t> children;
    DIR *processes = opendir("/proc");
    if (processes == nullptr) return children;
    pid_t self = getpid();
    while (struct dirent *entry = readdir(processes)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == child) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(processes);
    return children;
}

// Ends the child's group, then every orphan handed to us, until none is left;
// each round ends whatever the last one's processes had started. Bounded, so
// that a fork bomb cannot keep pimgr here.
void EndProcessTree(pid_t child) {
    kill(-child, SIGKILL);
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> orphans = OrphansBeside(child);
        if (orphans.empty()) return;
        for (pid_t orphan : orphans) {
            kill(-orphan, SIGKILL);
            kill(orphan, SIGKILL);
        }
        for (pid_t orphan : orphans) {
            while (waitpid(orphan, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

}  // namespace

void EndWithParent() {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
#endif
}

std::string ExecutablePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // A full buffer may hold a cut path: better none than another one.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::string();
    return std::string(path, static_cast<std::size_t>(length));
}

void AtProcessEnd(void (*handler)()) {
    std::atexit(handler);
    std::at_quick_exit(handler);
}

// --- Removal on interrupt ------------------------------------------------------

namespace {

// The handler may use only what is safe in a signal handler: the paths are
// kept in fixed slots, and the tree is walked with openat, getdents64 and
// unlinkat alone.
struct InterruptSlot {
    volatile sig_atomic_t used;
    char path[PATH_MAX];
};
InterruptSlot g_interrupt_slots[4];
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kDeepestRemoval = 16;  // pimgr's own directories are one level deep

#if defined(__linux__)
struct DirectoryEntry64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool IsDotOrDotDot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool RemoveTreeAt(int parent, const char *name, int depth);

// Removes what the directory holds; a pass that removed something is
// followed by another, since a listing may miss entries removed under it.
void EmptyDirectory(int fd, int depth) {
    alignas(8) char listing[4096];
    for (bool removed = true; removed;) {
        removed = false;
        lseek(fd, 0, SEEK_SET);
        for (long got; (got = syscall(SYS_getdents64, fd, listing, sizeof listing)) > 0;) {
            for (long at = 0; at < got;) {
                const auto *entry = reinterpret_cast<const DirectoryEntry64 *>(listing + at);
                at += entry->length;
                if (IsDotOrDotDot(entry->name)) continue;
                if (unlinkat(fd, entry->name, 0) == 0) {
                    removed = true;
                } else if (errno == EISDIR && depth < kDeepestRemoval) {
                    removed = RemoveTreeAt(fd, entry->name, depth + 1) || removed;
                }
            }
        }
    }
}

bool RemoveTreeAt(int parent, const char *name, int depth) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    EmptyDirectory(fd, depth);
    close(fd);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}
#else
bool RemoveTreeAt(int, const char *, int) { return false; }
#endif

// Removes the directories, then lets the signal end the process as it would
// have without this handler.
void RemoveAndEnd(int signal_number) {
    int saved = errno;
    for (auto &slot : g_interrupt_slots) {
        if (slot.used) RemoveTreeAt(AT_FDCWD, slot.path, 0);
    }
    errno = saved;
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered when the handler returns: the signal is blocked in it
}

void HandleInterrupts() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int number : kInterruptSignals) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = RemoveAndEnd;
        sigfillset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
}

}  // namespace

void RemoveOnInterrupt(const std::string &path) {
    if (path.empty() || path.size() >= PATH_MAX) return;
    for (auto &slot : g_interrupt_slots) {
        if (slot.used) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used = 1;
        HandleInterrupts();
        return;
    }
}

void ForgetOnInterrupt(const std::string &path) {
    for (auto &slot : g_interrupt_slots) {
        if (slot.used && path == slot.path) slot.used = 0;
    }
}

ChildOutcome RunChild(const std::string &path, const std::vector<std::string> &arguments, int timeout_seconds,
                      const OutputWatch &watch) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return ChildOutcome{};
    BecomeSubreaper();
    pid_t child = Spawn(path, arguments, pipe_ends[1], pipe_ends[0]);
    close(pipe_ends[1]);
    if (child < 0) {
        close(pipe_ends[0]);
        return ChildOutcome{};
    }
    std::chrono::seconds limit(timeout_seconds);
    std::string output;
    int status = 0;
    bool ended = ReadUntilEnded(child, pipe_ends[0], Clock::now() + limit, ReadWatch{watch, limit}, &output);
    close(pipe_ends[0]);
    // The group is ended before the child is reaped, so that its id cannot
    // have gone to another process meanwhile.
    EndProcessTree(child);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) return OutcomeOf(status, std::move(output));
    ChildOutcome outcome;
    outcome.end = ChildOutcome::End::kTimedOut;
    outcome.output = std::move(output);
    return outcome;
}

}  // namespace pimgr
