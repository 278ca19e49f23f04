// pimgr's file calls on POSIX: the XDG state directory, private directories,
// and new files created by openat with O_EXCL | O_NOFOLLOW.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system.h"

namespace pimgr {

bool IsPathSeparator(char c) { return c == '/'; }

std::string StateDirectory() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/pimgr";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/pimgr";
    return std::string();
}

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool OwnedByUs(const struct stat &info) { return info.st_uid == 0 || info.st_uid == geteuid(); }

std::string ForeignOwner(const std::string &path, const struct stat &info, const char *what) {
    return path + " is " + what + " owned by another user (uid " + std::to_string(info.st_uid) +
           "); pimgr keeps its state only where nobody but root and you can change it";
}

// Opens the level name under parent, making it (0700) when missing. A link
// is followed only when root or the effective user owns it.
int OpenLevel(int parent, const std::string &name, const std::string &shown, std::string *reason) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
        if (fd >= 0) return fd;
        struct stat link;
        if ((errno == ELOOP || errno == ENOTDIR) && fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            if (!OwnedByUs(link)) {
                *reason = ForeignOwner(shown, link, "a link");
                return -1;
            }
            fd = openat(parent, name.c_str(), kDirectoryFlags);
            if (fd >= 0) return fd;
        }
        if (errno != ENOENT || (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)) break;
    }
    *reason = shown + ": " + std::strerror(errno);
    return -1;
}

// Each level must belong to root or the effective user and be writable by
// nobody else; a sticky one others may write to (a shared /tmp) passes when
// it is not the last, as nobody can then move or replace what we own in it,
// and the next level's owner is checked in turn.
bool TrustLevel(int fd, const std::string &shown, bool last, std::string *reason) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *reason = shown + ": " + std::strerror(errno);
        return false;
    }
    if (!OwnedByUs(info)) {
        *reason = ForeignOwner(shown, info, "a directory");
        return false;
    }
    bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (last || (info.st_mode & S_ISVTX) == 0)) {
        *reason = shown + " is writable by group or others; pimgr keeps its state only where nobody but root and " +
                  "you can change it";
        return false;
    }
    return true;
}

}  // namespace

bool MakePrivateDirectories(const std::string &path, std::string *reason) {
    bool absolute = !path.empty() && path[0] == '/';
    int fd = open(absolute ? "/" : ".", kDirectoryFlags);
    std::string shown = absolute ? "/" : ".";
    if (fd < 0 || !TrustLevel(fd, shown, false, reason)) {
        if (fd < 0) *reason = shown + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at && path.compare(at, end - at, ".") != 0) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        shown = (absolute || i > 0 ? (shown == "/" ? "/" : shown + "/") : std::string()) + names[i];
        int next = names[i] == ".." ? -1 : OpenLevel(fd, names[i], shown, reason);
        if (names[i] == "..") *reason = shown + ": pimgr's state directory is named without \"..\"";
        close(fd);
        if (next < 0) return false;
        fd = next;
        if (!TrustLevel(fd, shown, i + 1 == names.size(), reason)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// --- New files ---------------------------------------------------------------

// Made or found, the directory opened is checked: a made one may have been
// replaced before it was opened, by anyone who can write to its parent.
NewFileDirectory::NewFileDirectory(const std::string &path) : path_(path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        reason_ = std::strerror(errno);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat link;
        bool is_link = errno == ELOOP || (errno == ENOTDIR && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
        refused_ = is_link || errno == ENOTDIR;
        reason_ = is_link ? "it is a link" : errno == ENOTDIR ? "it is not a directory" : std::strerror(errno);
        return;
    }
    handle_ = fd;
    struct stat info;
    if (fstat(fd, &info) != 0) reason_ = std::strerror(errno);
    else if (info.st_uid != geteuid()) reason_ = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) reason_ = "it is writable by group or others";
    else if (!IsEmpty()) reason_ = reason_.empty() ? "it is not empty" : reason_;
    if (reason_.empty()) return;
    refused_ = true;
    close(fd);
    handle_ = kNoHandle;
}

NewFileDirectory::~NewFileDirectory() {
    if (ok()) close(static_cast<int>(handle_));
}

bool NewFileDirectory::IsEmpty() {
    int copy = fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    DIR *listing = copy < 0 ? nullptr : fdopendir(copy);
    if (listing == nullptr) {
        reason_ = std::strerror(errno);
        if (copy >= 0) close(copy);
        return false;
    }
    bool empty = true;
    while (struct dirent *entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(listing);
    return empty;
}

bool NewFileDirectory::AddFile(const std::string &name, const std::string &text) {
    int fd =
        openat(static_cast<int>(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t got = write(fd, text.data() + written, text.size() - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reason_ = got < 0 ? std::strerror(errno) : "nothing written";
            close(fd);
            return false;
        }
        written += static_cast<std::size_t>(got);
    }
    if (close(fd) != 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace pimgr
