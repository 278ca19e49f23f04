/* pimgr list of a tree, for the runner: starts pimgr (its time and memory
 * count for this process's children), reads its output and checks that every
 * plugin of the tree was listed as a candidate.
 *
 * Written in C and started with posix_spawn so that this program adds as
 * little as it can to what the runner counts: a C++ runtime's start and a
 * fork's copy of page tables each cost, on a virtual machine, about what
 * pimgr spends on a few hundred files.
 *
 * Built three ways: the text, pimgr list's default; with ZQBENCH_LIST_JSON,
 * pimgr list --json; with ZQBENCH_LIST_EMPTY, pimgr list of an empty
 * directory made for the run (the tree is ignored, none is expected): what
 * starting this program and pimgr costs, whatever the tree.
 *
 *   zqbench_pimgr_list <root> <expected plugin count> */
#define _GNU_SOURCE /* memmem */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#if defined(ZQBENCH_LIST_JSON)
static const char kListed[] = "\"outcome\": \"candidate\"";
#else
static const char kListed[] = ".dll: candidate (";
#endif

/* Occurrences of kListed in what is read from fd, a needle cut by a chunk's
 * end included. */
static int CountListed(int fd) {
    enum { kKeep = sizeof kListed - 2 };
    static char buffer[kKeep + 65536];
    size_t kept = 0;
    int count = 0;
    ssize_t got;
    while ((got = read(fd, buffer + kept, sizeof buffer - kept)) > 0) {
        size_t filled = kept + (size_t)got;
        for (const char *at = buffer; (at = memmem(at, filled - (size_t)(at - buffer), kListed, sizeof kListed - 1));
             ++at)
            ++count;
        kept = filled < kKeep ? filled : kKeep;
        memmove(buffer, buffer + filled - kept, kept);
    }
    return count;
}

/* Runs pimgr --color=never list [--json] root: the plugins it listed, or -1
 * when it failed. */
static int ListedBy(const char *root) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    char *arguments[] = {"pimgr", "--color=never", "list", (char *)root, NULL, NULL};
#if defined(ZQBENCH_LIST_JSON)
    arguments[3] = "--json";
    arguments[4] = (char *)root;
#endif
    pid_t child = -1;
    int started = posix_spawn(&child, ZQBENCH_PIMGR, &actions, NULL, arguments, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    int listed = CountListed(pipe_ends[0]);
    close(pipe_ends[0]);
    int status = 0;
    if (!started || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return listed;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <root> <expected count>\n", argv[0]);
        return 2;
    }
    const char *root = argv[1];
    int expected = atoi(argv[2]);
#if defined(ZQBENCH_LIST_EMPTY)
    char empty[] = "/tmp/zqbench-empty-XXXXXX";
    if (mkdtemp(empty) == NULL) return 1;
    root = empty;
    expected = 0;
#endif
    int listed = ListedBy(root);
#if defined(ZQBENCH_LIST_EMPTY)
    rmdir(empty);
#endif
    struct rusage children;
    getrusage(RUSAGE_CHILDREN, &children);
    printf("list listed=%d peak_kib=%ld\n", listed, children.ru_maxrss);
    return listed == expected ? 0 : 1;
}
