// The probe helper on POSIX: posix_spawn in a process group of its own, one
// stream socket pair as its descriptor 3 (a socket, so that a write to a
// helper that died is an error, not SIGPIPE in the host), its standard input
// and output on /dev/null so that a plugin's own reads and writes never touch
// the exchange.
#include <fcntl.h>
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
#include <cstring>
#include <new>

#include "zqplatform/probeprocess.h"
#include "zqplatform/probeprotocol.h"

extern char **environ;

#ifndef ZQ_PROBE_HELPER
#define ZQ_PROBE_HELPER ""
#endif

struct zqplatform::ProbeProcess {
    pid_t pid;
    int socket;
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
bool SendRequest(int fd, const char *path) {
    char request[zqplatform::kProbeHeadLimit + 1 + zqplatform::kProbePathLimit];
    std::size_t path_length = std::strlen(path);
    std::size_t head_length = zqplatform::FormatProbeHead(path_length, request, sizeof request);
    if (head_length == 0) return false;
    std::memcpy(request + head_length, path, path_length);
    return SendAll(fd, request, head_length + path_length);
}

// Ends the whole group: a plugin may have started processes of its own.
ProbeResult Kill(zqplatform::ProbeProcess *process, ProbeEnd end) {
    kill(-process->pid, SIGKILL);
    kill(process->pid, SIGKILL);
    while (waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process->pid = -1;
    return ProbeResult{end, 0, 0};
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
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill(-process->pid, SIGKILL);  // what it left behind
    process->pid = -1;
    if (WIFSIGNALED(status)) return ProbeResult{ProbeEnd::kSignal, WTERMSIG(status), 0};
    return ProbeResult{ProbeEnd::kExited, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
}

}  // namespace

bool zqplatform::IsRunnableProgram(const char *path) {
    struct stat info;
    return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
           access(path, X_OK) == 0;
}

// The installed place, built in: a relocated installation names its helper
// with PIMGR_SetProbeHelper.
bool zqplatform::DefaultProbeHelper(char *path, std::size_t capacity) {
    int length = std::snprintf(path, capacity, "%s", ZQ_PROBE_HELPER);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

zqplatform::ProbeProcess *zqplatform::StartProbeProcess(const char *program) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    ends[1] = AwayFromHelperNumber(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], kHelperDescriptor);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char *arguments[] = {const_cast<char *>(program), const_cast<char *>(kProbeArgument), nullptr};
    pid_t pid = -1;
    bool started = ends[1] >= 0 && posix_spawn(&pid, program, &actions, &attributes, arguments, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (ends[1] >= 0) close(ends[1]);
    auto *process = started ? new (std::nothrow) ProbeProcess{pid, ends[0]} : nullptr;
    if (process == nullptr) {
        if (started) {
            ProbeProcess orphan{pid, -1};
            Kill(&orphan, ProbeEnd::kTimedOut);
        }
        close(ends[0]);
    }
    return process;
}

// The answer is two bytes; anything more or else is garbled.
zqplatform::ProbeResult zqplatform::ProbeWithProcess(ProbeProcess *process, const char *path, unsigned timeout_ms) {
    long long deadline = NowMs() + timeout_ms;
    if (!SendRequest(process->socket, path)) return Reap(process, deadline);
    char answer[2];
    std::size_t got = 0;
    while (got < sizeof answer) {
        long long left = deadline - NowMs();
        if (left <= 0) return Kill(process, ProbeEnd::kTimedOut);
        struct pollfd wait = {process->socket, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Kill(process, ProbeEnd::kTimedOut);
        if (ready == 0) continue;
        ssize_t count = recv(process->socket, answer + got, sizeof answer - got, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return Reap(process, deadline);
        got += static_cast<std::size_t>(count);
    }
    if (!IsProbeVerdict(answer[0]) || answer[1] != '\n') return Kill(process, ProbeEnd::kGarbled);
    return ProbeResult{ProbeEnd::kAnswered, 0, answer[0]};
}

// Closing the socket ends an idle helper by itself; the kill makes sure of it
// and of anything it started.
void zqplatform::StopProbeProcess(ProbeProcess *process) {
    if (process == nullptr) return;
    close(process->socket);
    if (process->pid > 0) Kill(process, ProbeEnd::kTimedOut);
    delete process;
}
