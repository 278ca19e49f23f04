// RunProcess on POSIX: fork, then in the child only async-signal-safe calls
// (the streams, the directory, execve), everything else made before the fork.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "run_process.h"

// Builds the argument and environment arrays in the parent, forks, and lets the child redirect its
// streams and change directory before execve, while the parent waits and folds the child's end
// into one int. The arrays point into strings that RunProcess keeps alive across the fork. The
// output files are opened before the directory change, so relative paths for them count from the
// caller's directory.
extern char **environ;

namespace clitest {

namespace {

// A child that could not become the program ends with this, as a shell's does.
constexpr int kCannotRun = 127;

// The caller's environment with the start's settings put in.
std::vector<std::string> ChildEnvironment(const ProcessStart &start) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const auto &[name, value] : start.environment) {
        std::string prefix = name + "=";
        std::vector<std::string> kept;
        for (auto &entry : entries) {
            // Comparing with the "=" included means that setting PATH leaves PATHS alone; dropping
            // the older entry first lets a later setting win.
            if (entry.compare(0, prefix.size(), prefix) != 0) kept.push_back(std::move(entry));
        }
        kept.push_back(prefix + value);
        entries = std::move(kept);
    }
    return entries;
}

std::vector<char *> Pointers(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    // The pointers hold while texts is neither resized nor changed; an empty argument still gets a
    // pointer, to its terminating NUL.
    for (auto &text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

bool Redirect(const char *path, int flags, int stream) {
    int descriptor = open(path, flags | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    bool moved = dup2(descriptor, stream) == stream;
    close(descriptor);
    return moved;
}

[[noreturn]] void BecomeProgram(const ProcessStart &start, char *const *argv, char *const *envp) {
    bool ready = Redirect("/dev/null", O_RDONLY, STDIN_FILENO) &&
                 Redirect(start.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO) &&
                 Redirect(start.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
    if (ready && !start.directory.empty()) ready = chdir(start.directory.c_str()) == 0;
    if (ready) execve(start.program.c_str(), argv, envp);
    // _exit rather than exit: the child has a copy of the test's unflushed stdio buffers and exit
    // handlers.
    _exit(kCannotRun);
}

}  // namespace

int RunProcess(const ProcessStart &start) {
    std::vector<std::string> words{start.program};
    words.insert(words.end(), start.arguments.begin(), start.arguments.end());
    std::vector<std::string> environment = ChildEnvironment(start);
    std::vector<char *> argv = Pointers(words), envp = Pointers(environment);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) BecomeProgram(start, argv.data(), envp.data());
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, signal 11 gives 139.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace clitest
