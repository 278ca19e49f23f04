// File replacement on POSIX: open(O_EXCL) a temporary file beside the
// target, write, fsync, rename over the target, fsync the directory.
#include "zqplatform/filereplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zqplatform {
namespace {

constexpr int kMaxLinkHops = 40;        // as the kernel's own limit for path lookups
constexpr int kMaxTempAttempts = 100;   // names taken by stale files before we give up
constexpr std::size_t kReadChunk = 64 * 1024;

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

// Reads until end of file, growing the buffer past the size fstat gave if the
// file grows meanwhile.
FileReadResult ReadAll(int fd, std::size_t expected, std::string *contents) {
    contents->resize(expected + 1);  // the spare byte lets the read see end of file
    std::size_t have = 0;
    for (;;) {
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

FileReadResult ReadWhole(const char *path, std::string *contents) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    int fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileReadResult::kMissing : FileReadResult::kFailed;
    struct stat st;
    FileReadResult result = FileReadResult::kFailed;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        result = ReadAll(fd, static_cast<std::size_t>(st.st_size), contents);
    close(fd);
    return result;
}

int ReadLink(const std::string &path, std::string *link) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink(path.c_str(), &buffer[0], buffer.size());
        if (n < 0) return 0;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            *link = buffer;
            return 1;
        }
        buffer.resize(buffer.size() * 2);  // possibly cut: ask again with more room
    }
}

// Follows links by hand rather than with realpath(), so that a link to a file
// that does not exist yet still leads to where that file will be.
int ResolveTarget(const char *path, std::string *target) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return 1;
        }
        std::string link;
        if (!ReadLink(current, &link) || link.empty()) return 0;
        current = link[0] == '/' ? link : DirectoryOf(current) + "/" + link;
    }
    return 0;
}

std::string TempName(const char *target, bool short_form, unsigned long number) {
    std::string unique = std::to_string(getpid()) + "-" + std::to_string(number) + ".tmp";
    if (short_form) return DirectoryOf(target) + "/.zq" + unique;
    return std::string(target) + ".zq" + unique;
}

TempFile CreateTemp(const char *target, std::string *temp_path) {
    static std::atomic<unsigned long> next_number{0};
    bool short_form = false;  // after ENAMETOOLONG: the target's name left out
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        std::string name = TempName(target, short_form, next_number++);
        int fd = OpenRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_path->swap(name);  // cannot throw, so the new file is never lost track of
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

int CopyAttributes(const char *target, TempFile file) {
    int fd = static_cast<int>(file);
    struct stat original, temp;
    if (stat(target, &original) != 0) return errno == ENOENT;
    if (fstat(fd, &temp) != 0) return 0;
    // Only a privileged writer can keep another owner; for anyone else the
    // file becomes theirs, as any file they create does. Done before fchmod,
    // since a change of owner clears the set-id bits.
    if (original.st_uid != temp.st_uid || original.st_gid != temp.st_gid)
        (void)!fchown(fd, original.st_uid, original.st_gid);
    return fchmod(fd, original.st_mode & 07777) == 0;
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

int Replace(const char *temp_path, const char *target) { return rename(temp_path, target) == 0; }

int FlushDirectory(const char *target) {
    int fd = OpenRetrying(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int ok = FlushFile(fd);
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (!ok && errno == EINVAL) ok = 1;
    close(fd);
    return ok;
}

int RemoveFile(const char *path) { return unlink(path) == 0; }

const FileReplaceOps kPosixOps = {
    ReadWhole, ResolveTarget, CreateTemp, WriteAll, CopyAttributes,
    FlushFile, CloseFile,     Replace,    FlushDirectory, RemoveFile,
};

FileReplaceOps g_ops = kPosixOps;

}  // namespace

FileReplaceOps &FileReplaceSystem() { return g_ops; }

const FileReplaceOps &DefaultFileReplaceOps() { return kPosixOps; }

const char *DefaultLineEnding() { return "\n"; }

}  // namespace zqplatform
