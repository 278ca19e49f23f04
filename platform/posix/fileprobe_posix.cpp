#include "zqplatform/fileprobe.h"

#include <sys/stat.h>

#include <cerrno>

// lstat: a link is something, wherever it leads.
bool zqplatform::NothingAtPath(const char *path) {
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}
