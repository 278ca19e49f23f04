// File replacement on POSIX. A write works relative to one descriptor of the
// target's directory: an O_EXCL temporary file beside the target, write,
// fsync, rename over the target (checked to be the file read), fsync the
// directory. Symbolic links are followed by hand, and only those a user
// other than this process's own or root cannot have planted.
#include "zqplatform/filereplace.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace zqplatform {
namespace {

constexpr int kMaxLinkHops = 40;      // as the kernel's own limit for path lookups
constexpr int kMaxTempAttempts = 16;  // random names collide by chance almost never
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxLinkText = 4096;
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kFallbackNewFileMode = 0600;  // when the umask cannot be learnt

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(Descriptor &&other) noexcept : fd_(other.Release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

int OpenRetrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string DirectoryOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rule the kernel applies to links in shared directories: a link is
// trusted when this process's user or root made it.
bool IsTrustedLink(const struct stat &link) {
    return S_ISLNK(link.st_mode) && (link.st_uid == geteuid() || link.st_uid == 0);
}

bool SameEntry(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The text of the trusted link name in directory. The link is looked at
// again after the read: one swapped in meanwhile is not taken for it.
bool ReadTrustedLink(int directory, const std::string &name, std::string *text) {
    struct stat before, after;
    if (fstatat(directory, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !IsTrustedLink(before)) return false;
    std::string buffer(kMaxLinkText, '\0');
    ssize_t n = readlinkat(directory, name.c_str(), &buffer[0], buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
    buffer.resize(static_cast<std::size_t>(n));
    if (fstatat(directory, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !IsTrustedLink(after) ||
        !SameEntry(before, after))
        return false;
    text->swap(buffer);
    return true;
}

enum class Lookup { kFile, kMissing, kNoDirectory, kFailed };

// Where a path leads: its directory, open, and the name in it.
struct Location {
    Descriptor directory;
    std::string path;  // the path of the file after the links
    std::string name;
};

// Follows path to the entry it names, as a read and a write both must.
// kFile: something that is no link stands there.
Lookup Locate(const std::string &path, Location *at) {
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        std::string directory_path = DirectoryOf(current);
        Descriptor directory(OpenRetrying(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() < 0) return errno == ENOENT ? Lookup::kNoDirectory : Lookup::kFailed;
        std::string name = NameOf(current);
        struct stat entry;
        if (name.empty()) return Lookup::kFailed;
        bool exists = fstatat(directory.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return Lookup::kFailed;
        if (!exists || !S_ISLNK(entry.st_mode)) {
            at->directory = std::move(directory);
            at->path.swap(current);
            at->name.swap(name);
            return exists ? Lookup::kFile : Lookup::kMissing;
        }
        std::string link;
        if (!ReadTrustedLink(directory.get(), name, &link) || link.empty()) return Lookup::kFailed;
        current = link[0] == '/' ? link : directory_path + "/" + link;
    }
    return Lookup::kFailed;
}

// Reads until end of file, growing the buffer past the size fstat gave if the
// file grows meanwhile, but never past the limit.
FileReadResult ReadAll(int fd, std::size_t expected, std::string *contents) {
    contents->resize(expected + 1);  // the spare byte lets the read see end of file
    std::size_t have = 0;
    for (;;) {
        if (have > kMaxReadSize) return FileReadResult::kFailed;
        if (have == contents->size()) contents->resize(contents->size() + kReadChunk);
        ssize_t n = read(fd, &(*contents)[have], contents->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileReadResult::kFailed;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    contents->resize(have);
    return FileReadResult::kRead;
}

void NoteDirectory(int directory, FileIdentity *identity) {
    struct stat st;
    if (fstat(directory, &st) != 0) return;
    identity->dir_volume = st.st_dev;
    identity->dir_file = st.st_ino;
    identity->dir_known = true;
}

void NoteFile(const struct stat &st, FileIdentity *identity) {
    identity->volume = st.st_dev;
    identity->file = st.st_ino;
    identity->mode = st.st_mode & kPermissionBits;
    identity->owner = st.st_uid;
    identity->group = st.st_gid;
}

FileReadResult ReadWhole(const char *path, std::string *contents, FileIdentity *identity) {
    Location at;
    Lookup found = Locate(path, &at);
    if (found == Lookup::kFailed) return FileReadResult::kFailed;
    FileIdentity seen;
    seen.target = at.path.empty() ? path : at.path;
    if (found == Lookup::kNoDirectory) {
        *identity = std::move(seen);
        return FileReadResult::kMissing;
    }
    NoteDirectory(at.directory.get(), &seen);
    if (found == Lookup::kMissing) {
        *identity = std::move(seen);
        return FileReadResult::kMissing;
    }
    // O_NOFOLLOW: a link swapped in since the look-up is refused. O_NONBLOCK:
    // opening a FIFO must not wait for a writer; it is refused below.
    Descriptor file(
        openat(at.directory.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileReadResult::kFailed;
    if (static_cast<uint64_t>(st.st_size) > kMaxReadSize) return FileReadResult::kFailed;
    FileReadResult result = ReadAll(file.get(), static_cast<std::size_t>(st.st_size), contents);
    if (result != FileReadResult::kRead) return result;
    NoteFile(st, &seen);
    seen.exists = true;
    *identity = std::move(seen);
    return result;
}

bool NamesFileRead(int directory, const std::string &name, const FileIdentity &read) {
    struct stat st;
    return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == read.volume && st.st_ino == read.file;
}

bool IsSameDirectory(int directory, const FileIdentity &read) {
    struct stat st;
    return read.dir_known && fstat(directory, &st) == 0 && st.st_dev == read.dir_volume && st.st_ino == read.dir_file;
}

int OpenTarget(const char *path, const FileIdentity &read, ReplaceTarget *target) {
    Location at;
    Lookup found = Locate(path, &at);
    if (found != Lookup::kFile && found != Lookup::kMissing) return 0;
    if (at.path != read.target || !IsSameDirectory(at.directory.get(), read)) return 0;
    if ((found == Lookup::kFile) != read.exists) return 0;
    if (read.exists && !NamesFileRead(at.directory.get(), at.name, read)) return 0;
    target->directory_path = DirectoryOf(at.path);
    target->name.swap(at.name);
    target->path.swap(at.path);
    target->directory = at.directory.Release();
    return 1;
}

uint64_t RandomNumber() {
    static std::atomic<uint64_t> counter{0};
    uint64_t number;
    if (getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number)) return number;
    // No entropy yet (early boot): still unlikely to be guessed, and O_EXCL
    // keeps a guessed name harmless anyway.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    number = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
             (static_cast<uint64_t>(getpid()) << 48) ^ (counter++ * 0x9E3779B97F4A7C15ull);
    return number;
}

std::string TempName(const std::string &target_name, bool short_form) {
    char unique[32];
    std::snprintf(unique, sizeof unique, ".zq%016llx.tmp", static_cast<unsigned long long>(RandomNumber()));
    return short_form ? std::string(unique) : target_name + unique;
}

TempFile CreateTemp(const ReplaceTarget &target, std::string *temp_name) {
    bool short_form = false;  // after ENAMETOOLONG: the target's name left out
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        std::string name = TempName(target.name, short_form);
        int fd;
        do {
            fd = openat(static_cast<int>(target.directory), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            temp_name->swap(name);  // cannot throw, so the new file is never lost track of
            return fd;
        }
        if (errno == ENAMETOOLONG && !short_form) {
            short_form = true;
        } else if (errno != EEXIST) {
            return kNoTempFile;
        }
    }
    return kNoTempFile;
}

int WriteAll(TempFile file, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(static_cast<int>(file), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 1;
}

// What open(O_CREAT, 0666) would give: the umask, read without changing it
// (umask() would change it for every thread for a moment).
mode_t NewFileMode() {
    FILE *status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return kFallbackNewFileMode;
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
        found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    return found ? (0666 & ~static_cast<mode_t>(mask)) : kFallbackNewFileMode;
}

// The owner is carried over only where the system allows it (root, or a
// group the user belongs to); a file that ends up someone else's loses the
// write bits for group and others, which were granted by its old owner.
mode_t TakeOwner(int fd, const struct stat &temp, const FileIdentity &read) {
    mode_t mode = read.mode & kPermissionBits;
    bool same = temp.st_uid == read.owner && temp.st_gid == read.group;
    if (!same && fchown(fd, read.owner, read.group) != 0) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    return mode;
}

int CopyAttributes(TempFile file, FileIdentity *identity) {
    int fd = static_cast<int>(file);
    struct stat temp;
    if (fstat(fd, &temp) != 0) return 0;
    mode_t mode = identity->exists ? TakeOwner(fd, temp, *identity) : NewFileMode();
    // After fchown, which clears set-id bits; none is ever set here anyway.
    if (fchmod(fd, mode) != 0 || fstat(fd, &temp) != 0) return 0;
    NoteFile(temp, identity);
    return 1;
}

int FlushFile(TempFile file) {
    int rc;
    do {
        rc = fsync(static_cast<int>(file));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

int CloseFile(TempFile file) {
    // On Linux the descriptor is gone even when close() reports EINTR.
    return close(static_cast<int>(file)) == 0 || errno == EINTR;
}

// A new file must not replace one that appeared since the read.
int CreateWithoutReplacing(int directory, const char *temp_name, const char *name) {
    if (renameat2(directory, temp_name, directory, name, RENAME_NOREPLACE) == 0) return 1;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return 0;
    // A file system without it: a hard link is never made over an existing name.
    if (linkat(directory, temp_name, directory, name, 0) != 0) return 0;
    unlinkat(directory, temp_name, 0);
    return 1;
}

int Replace(const ReplaceTarget &target, const std::string &temp_name, const FileIdentity &read) {
    int directory = static_cast<int>(target.directory);
    if (!read.exists) return CreateWithoutReplacing(directory, temp_name.c_str(), target.name.c_str());
    if (!NamesFileRead(directory, target.name, read)) return 0;
    return renameat(directory, temp_name.c_str(), directory, target.name.c_str()) == 0;
}

int FlushDirectory(const ReplaceTarget &target) {
    int ok = FlushFile(target.directory);
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (!ok && errno == EINVAL) ok = 1;
    return ok;
}

int RemoveFile(const ReplaceTarget &target, const std::string &temp_name) {
    return unlinkat(static_cast<int>(target.directory), temp_name.c_str(), 0) == 0;
}

void CloseTarget(ReplaceTarget *target) {
    if (target->directory >= 0) close(static_cast<int>(target->directory));
    target->directory = -1;
}

const FileReplaceOps kPosixOps = {
    ReadWhole, OpenTarget, CreateTemp,     WriteAll,   CopyAttributes, FlushFile,
    CloseFile, Replace,    FlushDirectory, RemoveFile, CloseTarget,
};

FileReplaceOps g_ops = kPosixOps;

}  // namespace

FileReplaceOps &FileReplaceSystem() { return g_ops; }

const FileReplaceOps &DefaultFileReplaceOps() { return kPosixOps; }

const char *DefaultLineEnding() { return "\n"; }

}  // namespace zqplatform
