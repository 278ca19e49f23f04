// The owner-and-mode rule on POSIX, for everything whose content decides
// what a host runs: a plugin file and every directory above it, the crash
// journal and every directory above it. The file-trust code and the
// journal's file both judge by it, each in its own words.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

namespace zqplatform {

enum class OwnerAndMode {
    kTrusted,
    kForeignOwner,    // owned by neither root nor the effective user
    kSharedWritable,  // group or others may write to it
};

inline bool OwnedByUs(const struct stat &info) { return info.st_uid == 0 || info.st_uid == geteuid(); }

// Owned by root or the effective user and writable by neither group nor
// others. A directory others may write to passes when sticky: then nobody
// else can rename or remove an entry of ours in it, and what is gone through
// or opened there must itself be ours.
inline OwnerAndMode JudgeOwnerAndMode(const struct stat &info) {
    if (!OwnedByUs(info)) return OwnerAndMode::kForeignOwner;
    const bool sticky_directory = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_directory) return OwnerAndMode::kSharedWritable;
    return OwnerAndMode::kTrusted;
}

// Opens the directory at path by the walk OpenTrustedFile makes: from the
// root down, every directory and every link on the way judged by the rule
// above. An O_PATH descriptor of the directory, or -1 with why filled in.
int WalkToTrustedDirectory(const char *path, char *why, std::size_t capacity);

}  // namespace zqplatform
