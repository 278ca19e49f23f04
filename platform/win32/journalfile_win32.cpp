// The crash journal's file on Windows: opened without sharing, so that a
// second process cannot open it while the first runs; the system closes the
// handle when the process ends however it ends.
#include <windows.h>

#include <new>
#include <string>

#include "fileinfo_win32.h"
#include "owner_win32.h"
#include "zqplatform/journalfile.h"

struct zqplatform::JournalFile {
    HANDLE handle;
    HANDLE mapping = nullptr;
    char *head = nullptr;
    std::size_t head_length = 0;
};

namespace {

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

}  // namespace

int zqplatform::GetFileIdentity(const char *path, FileIdentity *identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (path == nullptr || !ReadPathInformation(path, FILE_ATTRIBUTE_NORMAL, &info)) return 0;
    identity->device = info.dwVolumeSerialNumber;
    identity->file = FileIndexOf(info);
    identity->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity->write_time = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                info.ftLastWriteTime.dwLowDateTime);
    identity->change_time = 0;
    return 1;
}

int zqplatform::MakeAbsolutePath(const char *path, char *absolute, std::size_t capacity) {
    if (path == nullptr || path[0] == '\0' || capacity > MAXDWORD) return 0;
    DWORD length = GetFullPathNameA(path, static_cast<DWORD>(capacity), absolute, nullptr);
    return length != 0 && length < capacity ? 1 : 0;
}

namespace {

// The directory part of path ("." when there is none).
std::string DirectoryOf(const std::string &path) {
    std::size_t end = path.find_last_of("\\/");
    if (end == std::string::npos) return ".";
    return end == 0 || path[end - 1] == ':' ? path.substr(0, end + 1) : path.substr(0, end);
}

// The journal's directory, held open without FILE_SHARE_DELETE while the
// journal is opened, so that it cannot be renamed or replaced meanwhile.
HANDLE OpenTrustedDirectory(const std::string &directory, const char **why) {
    HANDLE handle = CreateFileA(directory.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *why = "its directory cannot be opened";
        return handle;
    }
    if (zqplatform::IsOwnedByUs(handle)) return handle;
    *why = "its directory is owned by another user";
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
}

// Created anew when missing, else opened as it is: never through a link.
HANDLE OpenOrCreate(const char *path, const char **why) {
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = CreateFileA(path, kAccess, 0, nullptr, CREATE_NEW, kFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
        handle = CreateFileA(path, kAccess, 0, nullptr, OPEN_EXISTING, kFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        *why = GetLastError() == ERROR_SHARING_VIOLATION ? "another running process holds it" : "it cannot be opened";
    return handle;
}

const char *DistrustFile(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return "it cannot be read";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a link";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "it is no regular file";
    if (!zqplatform::IsOwnedByUs(handle)) return "the file is owned by another user";
    return nullptr;
}

}  // namespace

// Windows has no open relative to a directory handle short of the native
// calls; the directory is held instead. A file's access list is not read:
// only its owner is checked, and no link is followed.
zqplatform::JournalFile *zqplatform::OpenJournalFile(const char *path, const char **why) {
    HANDLE directory = OpenTrustedDirectory(DirectoryOf(path), why);
    if (directory == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE handle = OpenOrCreate(path, why);
    CloseHandle(directory);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    *why = DistrustFile(handle);
    auto *journal = *why == nullptr ? new (std::nothrow) JournalFile{handle} : nullptr;
    if (journal == nullptr) {
        if (*why == nullptr) *why = "out of memory";
        CloseHandle(handle);
    }
    return journal;
}

long long zqplatform::JournalFileSize(JournalFile *journal) {
    LARGE_INTEGER size;
    return GetFileSizeEx(journal->handle, &size) ? static_cast<long long>(size.QuadPart) : -1;
}

long zqplatform::ReadJournalFile(JournalFile *journal, char *buffer, std::size_t capacity) {
    std::size_t total = 0;
    while (total < capacity) {
        OVERLAPPED where = At(total);
        DWORD got = 0;
        DWORD wanted = static_cast<DWORD>(capacity - total > 0x10000000 ? 0x10000000 : capacity - total);
        if (!ReadFile(journal->handle, buffer + total, wanted, &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (got == 0) break;
        total += got;
    }
    return static_cast<long>(total);
}

int zqplatform::WriteJournalFile(JournalFile *journal, uint64_t offset, const void *bytes, std::size_t length) {
    OVERLAPPED where = At(offset);
    DWORD written = 0;
    BOOL done = WriteFile(journal->handle, bytes, static_cast<DWORD>(length), &written, &where);
    return done && written == length ? 1 : 0;
}

namespace {

void Unmap(zqplatform::JournalFile *journal) {
    if (journal->head != nullptr) UnmapViewOfFile(journal->head);
    if (journal->mapping != nullptr) CloseHandle(journal->mapping);
    journal->head = nullptr;
    journal->mapping = nullptr;
}

bool Map(zqplatform::JournalFile *journal, std::size_t length) {
    journal->mapping = CreateFileMappingA(journal->handle, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (journal->mapping == nullptr) return false;
    journal->head = static_cast<char *>(MapViewOfFile(journal->mapping, FILE_MAP_WRITE, 0, 0, length));
    if (journal->head == nullptr) Unmap(journal);
    journal->head_length = length;
    return journal->head != nullptr;
}

}  // namespace

// A file with a view mapped cannot be cut: the view goes first and is mapped
// again after.
int zqplatform::TruncateJournalFile(JournalFile *journal, uint64_t length) {
    bool mapped = journal->head != nullptr;
    Unmap(journal);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(length);
    int done = SetFilePointerEx(journal->handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(journal->handle) ? 1 : 0;
    if (mapped) Map(journal, journal->head_length);
    return done;
}

int zqplatform::MapJournalHead(JournalFile *journal, std::size_t length) {
    if (journal->head != nullptr) return journal->head_length == length ? 1 : 0;
    return Map(journal, length) ? 1 : 0;
}

char *zqplatform::JournalHead(JournalFile *journal) { return journal->head; }

void zqplatform::CloseJournalFile(JournalFile *journal) {
    if (journal == nullptr) return;
    Unmap(journal);
    CloseHandle(journal->handle);
    delete journal;
}
