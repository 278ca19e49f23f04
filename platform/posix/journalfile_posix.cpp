// The crash journal's file on POSIX: an advisory lock held by the open
// descriptor, released by the system when the process ends however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "zqplatform/journalfile.h"

struct zqplatform::JournalFile {
    int fd;
    char *head = nullptr;
    std::size_t head_length = 0;
};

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

zqplatform::JournalFile *zqplatform::OpenJournalFile(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return nullptr;
    struct stat info;
    bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    auto *journal = usable ? new (std::nothrow) JournalFile{fd} : nullptr;
    if (journal == nullptr) close(fd);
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
