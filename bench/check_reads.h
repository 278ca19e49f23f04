// The export-table check's system calls on one file, without its reading of
// the table: what the experiments add to a program to tell the calls' share
// of the check's cost from the rest.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

inline void ReadLikeTheCheck(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    static char head[16384];
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        ssize_t got = pread(fd, head, sizeof head, 0);
        (void)got;
    }
    close(fd);
}
