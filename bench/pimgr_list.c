// pimgr list of a tree, for the runner: starts pimgr (its time and memory
// count for this process's children), reads its text and checks that every
// plugin of the tree was listed as a candidate. The text, the command's
// default; --json costs more (see bench/RESULTS.md).
//
//   zqbench_pimgr_list <root> <expected plugin count>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs pimgr --color=never list root; its standard output, or "" when it failed.
std::string ListOutput(const char *root) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], 1);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        execl(ZQBENCH_PIMGR, "pimgr", "--color=never", "list", root, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    std::string text;
    char chunk[65536];
    ssize_t got;
    while ((got = read(pipe_ends[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return text;
}

int Count(const std::string &text, const std::string &needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root> <expected count>\n", argv[0]);
        return 2;
    }
    std::string document = ListOutput(argv[1]);
    int listed = Count(document, ".dll: candidate (");
    struct rusage children;
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("list listed=%d peak_kib=%ld\n", listed, children.ru_maxrss);
    return listed == std::atoi(argv[2]) ? 0 : 1;
}
