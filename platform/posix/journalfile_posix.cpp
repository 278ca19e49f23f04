// The crash journal's file on POSIX: an advisory lock held by the open
// descriptor, released by the system when the process ends however it ends.
// The file is opened relative to its directory's descriptor, so that what was
// checked is what is used, never through a link, and without blocking, so
// that nobody's lease on it can stall the host.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "trustrule_posix.h"
#include "zqplatform/journalfile.h"

struct zqplatform::JournalFile {
    int fd;
    char *head = nullptr;
    std::size_t head_length = 0;
};

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

using zqplatform::OwnedByUs;
using zqplatform::OwnerAndMode;

// Why nobody but root and the effective user may trust what is in it; nullptr
// when that holds. The owner-and-mode rule of plugin files, and no write bit
// for group or others even on a sticky directory: the journal is created in
// its directory, where others could make names of their own first.
const char *Distrust(const struct stat &info, const char *foreign_owner, const char *shared) {
    switch (zqplatform::JudgeOwnerAndMode(info)) {
    case OwnerAndMode::kForeignOwner: return foreign_owner;
    case OwnerAndMode::kSharedWritable: return shared;
    case OwnerAndMode::kTrusted: break;
    }
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? shared : nullptr;
}

bool SameDirectory(int one, int other) {
    struct stat first, second;
    return fstat(one, &first) == 0 && fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The directory as the walk from the root that a plugin file takes reaches
// it, every directory and link above judged as a plugin's are; refused unless
// it is the one opened by its path. (The walk's own reason names a path; the
// journal's reasons are static text.)
int ReachFromTheRoot(const std::string &directory, int opened, const char **why) {
    char walk_why[256];
    int walked = zqplatform::WalkToTrustedDirectory(directory.c_str(), walk_why, sizeof walk_why);
    if (walked >= 0 && SameDirectory(walked, opened)) return walked;
    if (walked >= 0) close(walked);
    *why = "a directory above it could be changed by another user";
    return -1;
}

const char *SystemReason(int error) {
    if (error == EWOULDBLOCK) return "another process holds a lease on it";
    if (error == ELOOP) return "it is a link";
    return std::strerror(error);
}

// The directory part of path ("." when there is none) and the name in it.
bool SplitPath(const char *path, std::string *directory, std::string *name) {
    const char *slash = std::strrchr(path, '/');
    *directory = slash == nullptr ? "."
                 : slash == path  ? "/"
                                  : std::string(path, static_cast<std::size_t>(slash - path));
    *name = slash == nullptr ? path : slash + 1;
    return !name->empty() && *name != "." && *name != "..";
}

// The directory as a descriptor, refused when someone else could change what
// it holds. A link naming it counts as his too when he owns the link.
int OpenTrustedDirectory(const std::string &directory, const char **why) {
    struct stat link;
    if (lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !OwnedByUs(link)) {
        *why = "its directory is reached through a link owned by another user";
        return -1;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct stat info;
    *why = fstat(fd, &info) != 0 ? std::strerror(errno)
                                 : Distrust(info, "its directory is owned by another user",
                                            "its directory is writable by group or others");
    int walked = *why == nullptr ? ReachFromTheRoot(directory, fd, why) : -1;
    close(fd);
    return walked;
}

const char *DistrustEntry(const struct stat &info) {
    if (S_ISLNK(info.st_mode)) return "it is a link";
    return Distrust(info, "the file is owned by another user", "the file is writable by group or others");
}

// Opens the journal in the directory, creating it (exclusively, 0600) when
// there is none; a name that appears meanwhile is opened as it is and checked.
// A name already refused by what it is is not even opened, so that root never
// opens another user's file (nor breaks his lease on it).
int OpenInDirectory(int directory, const std::string &name, const char **why) {
    struct stat entry;
    if (fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && (*why = DistrustEntry(entry)) != nullptr)
        return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(directory, name.c_str(), kOpenFlags);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0) *why = SystemReason(errno);
            return fd;
        }
        fd = openat(directory, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) *why = SystemReason(errno);
            return fd;
        }
    }
    *why = "it keeps appearing and disappearing";
    return -1;
}

const char *DistrustFile(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "it is no regular file";
    return Distrust(info, "the file is owned by another user", "the file is writable by group or others");
}

int OpenCheckedJournal(const char *path, const char **why) {
    std::string directory, name;
    if (!SplitPath(path, &directory, &name)) {
        *why = "the path names no file";
        return -1;
    }
    int directory_fd = OpenTrustedDirectory(directory, why);
    if (directory_fd < 0) return -1;
    int fd = OpenInDirectory(directory_fd, name, why);
    close(directory_fd);
    if (fd < 0) return -1;
    *why = DistrustFile(fd);
    if (*why == nullptr && flock(fd, LOCK_EX | LOCK_NB) != 0)
        *why = errno == EWOULDBLOCK ? "another running process holds it" : std::strerror(errno);
    if (*why == nullptr) return fd;
    close(fd);
    return -1;
}

}  // namespace

int zqplatform::GetFileIdentity(const char *path, FileIdentity *identity) {
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) return 0;
    identity->device = static_cast<uint64_t>(info.st_dev);
    identity->file = static_cast<uint64_t>(info.st_ino);
    identity->size = static_cast<uint64_t>(info.st_size);
    identity->write_time = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity->change_time = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return 1;
}

int zqplatform::MakeAbsolutePath(const char *path, char *absolute, std::size_t capacity) {
    if (path == nullptr || path[0] == '\0') return 0;
    std::size_t length = std::strlen(path);
    if (path[0] == '/') {
        if (length >= capacity) return 0;
        std::memcpy(absolute, path, length + 1);
        return 1;
    }
    if (getcwd(absolute, capacity) == nullptr) return 0;
    std::size_t used = std::strlen(absolute);
    bool separator = used > 0 && absolute[used - 1] == '/';
    const char *rest = path[0] == '.' && path[1] == '/' ? path + 2 : path;
    length = std::strlen(rest);
    if (used + !separator + length >= capacity) return 0;
    if (!separator) absolute[used++] = '/';
    std::memcpy(absolute + used, rest, length + 1);
    return 1;
}

zqplatform::JournalFile *zqplatform::OpenJournalFile(const char *path, const char **why) {
    int fd = OpenCheckedJournal(path, why);
    if (fd < 0) return nullptr;
    auto *journal = new (std::nothrow) JournalFile{fd};
    if (journal == nullptr) {
        *why = "out of memory";
        close(fd);
    }
    return journal;
}

long long zqplatform::JournalFileSize(JournalFile *journal) {
    struct stat info;
    return fstat(journal->fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

long zqplatform::ReadJournalFile(JournalFile *journal, char *buffer, std::size_t capacity) {
    std::size_t total = 0;
    while (total < capacity) {
        ssize_t got = pread(journal->fd, buffer + total, capacity - total, static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long>(total);
}

int zqplatform::WriteJournalFile(JournalFile *journal, uint64_t offset, const void *bytes, std::size_t length) {
    ssize_t written = pwrite(journal->fd, bytes, length, static_cast<off_t>(offset));
    return written == static_cast<ssize_t>(length) ? 1 : 0;
}

int zqplatform::TruncateJournalFile(JournalFile *journal, uint64_t length) {
    return ftruncate(journal->fd, static_cast<off_t>(length)) == 0 ? 1 : 0;
}

int zqplatform::MapJournalHead(JournalFile *journal, std::size_t length) {
    if (journal->head != nullptr) return journal->head_length == length ? 1 : 0;
    void *head = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, journal->fd, 0);
    if (head == MAP_FAILED) return 0;
    journal->head = static_cast<char *>(head);
    journal->head_length = length;
    return 1;
}

char *zqplatform::JournalHead(JournalFile *journal) { return journal->head; }

void zqplatform::CloseJournalFile(JournalFile *journal) {
    if (journal == nullptr) return;
    if (journal->head != nullptr) munmap(journal->head, journal->head_length);
    close(journal->fd);  // also ends the lock
    delete journal;
}
