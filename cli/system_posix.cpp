// pimgr's system calls on POSIX: /proc/self/exe, isatty, posix_spawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "system.h"

// Starts a program as a child with its standard output on a pipe, gathers that output under a time
// limit and turns the wait status into a ChildOutcome. RunChild leads: Spawn starts the child,
// ReadUntilClosed empties the pipe, WaitUntil reaps the child and OutcomeOf translates its status.
// One deadline spans reading and waiting, so time spent on the first is gone for the second. The
// other functions locate the running executable, test for a terminal and redirect standard output.
extern char **environ;

namespace pimgr {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit; 2.5 s left gives 2500, and less
// than 1 ms gives 0.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Reads until the child closes its end or the deadline passes: true for the end.
bool ReadUntilClosed(int fd, Clock::time_point deadline, std::string *output) {
    char chunk[4096];
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = poll(&ready, 1, MillisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Zero means every copy of the write end is closed; a read error also counts as the end.
        if (got <= 0) return true;
        output->append(chunk, static_cast<std::size_t>(got));
    }
}

// The child's status once it has ended, waiting no later than the deadline.
bool WaitUntil(pid_t child, Clock::time_point deadline, int *status) {
    for (;;) {
        // Closing its output does not end a child, so its status is polled every 10 ms; asking
        // before looking at the clock still reaps a child that ended just in time.
        pid_t done = waitpid(child, status, WNOHANG);
        if (done == child) return true;
        if (done < 0 && errno != EINTR) return false;
        if (MillisecondsLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    // The copy made by dup2 loses close-on-exec, so it stays open in the new program.
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output_fd);
    posix_spawn_file_actions_addclose(&actions, unused_fd);
    pid_t child = -1;
    int failed = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    return failed == 0 ? child : -1;
}

}  // namespace

std::string ExecutablePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // A full buffer may hold a cut path: better none than another one.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::string();
    return std::string(path, static_cast<std::size_t>(length));
}

bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

std::FILE *TakeStandardOutput() {
    // Text still buffered must leave before descriptor 1 changes, or it would end up on standard
    // error.
    std::fflush(stdout);
    int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(own);
        return nullptr;
    }
    std::FILE *stream = fdopen(own, "w");
    if (stream == nullptr) close(own);
    return stream;
}

ChildOutcome RunChild(const std::string &path, const std::vector<std::string> &arguments, int timeout_seconds) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return ChildOutcome{};
    pid_t child = Spawn(path, arguments, pipe_ends[1], pipe_ends[0]);
    // While pimgr held this write end, the read could never see the end of the output.
    close(pipe_ends[1]);
    if (child < 0) {
        close(pipe_ends[0]);
        return ChildOutcome{};
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    std::string output;
    int status = 0;
    bool ended = ReadUntilClosed(pipe_ends[0], deadline, &output) && WaitUntil(child, deadline, &status);
    close(pipe_ends[0]);
    if (ended) return OutcomeOf(status, std::move(output));
    kill(child, SIGKILL);
    // SIGKILL cannot be caught, so this wait without a limit finishes, and it leaves no zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildOutcome outcome;
    outcome.end = ChildOutcome::End::kTimedOut;
    outcome.output = std::move(output);
    return outcome;
}

}  // namespace pimgr
