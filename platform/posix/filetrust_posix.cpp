// File trust on POSIX: owner and permission bits, as sudo checks its plugins.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zqplatform/filetrust.h"

const char *zqplatform::WhyNoTrustChecks() { return nullptr; }

int zqplatform::IsTrustedPath(const char *path, char *why, std::size_t capacity) {
    struct stat info;
    if (stat(path, &info) != 0) {
        std::snprintf(why, capacity, "%s: %s", path, std::strerror(errno));
        return 0;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(why, capacity, "%s is writable by group or others", path);
        return 0;
    }
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
        std::snprintf(why, capacity, "%s is owned by user %lu", path, static_cast<unsigned long>(info.st_uid));
        return 0;
    }
    return 1;
}
