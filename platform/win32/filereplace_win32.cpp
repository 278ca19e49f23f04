// File replacement on Windows: CreateFileA(CREATE_NEW) a temporary file beside
// the target, write, FlushFileBuffers, then MoveFileExA over the target with
// write-through, which returns only once the move itself is on the disk.
#include "zqplatform/filereplace.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace zqplatform {
namespace {

constexpr int kMaxTempAttempts = 100;  // names taken by stale files before we give up
constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kMaxWriteChunk = 1u << 30;  // WriteFile counts in 32 bits
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a replaced file keeps of its original's attributes. Read-only is not
// among them: a read-only settings file is not replaced at all (Replace), and
// the temporary file must stay removable.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

HANDLE AsHandle(TempFile file) { return reinterpret_cast<HANDLE>(file); }

bool IsMissingError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The directory part of path with its final separator ("C:\dir\", "C:\",
// "C:"), or nothing when path is a bare name.
std::string DirectoryPrefix(const std::string &path) {
    std::size_t end = path.find_last_of("\\/:");
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

FileReadResult ReadAll(HANDLE file, std::string *contents) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return FileReadResult::kFailed;
    contents->resize(static_cast<std::size_t>(size.QuadPart) + 1);  // the spare byte lets the read see the end
    std::size_t have = 0;
    for (;;) {
        if (have == contents->size()) contents->resize(contents->size() + kReadChunk);
        std::size_t room = contents->size() - have;
        DWORD wanted = room > kReadChunk ? kReadChunk : static_cast<DWORD>(room);
        DWORD got = 0;
        if (!ReadFile(file, &(*contents)[have], wanted, &got, nullptr)) return FileReadResult::kFailed;
        if (got == 0) break;
        have += got;
    }
    contents->resize(have);
    return FileReadResult::kRead;
}

// ERROR_PATH_NOT_FOUND stands both for a missing directory and for a file
// where a directory should be; only in the first case is the file missing.
bool IsBlockedByAFile(const std::string &path) {
    std::string directory = path;
    for (;;) {
        std::size_t end = directory.find_last_of("\\/");
        if (end == std::string::npos || end == 0) return false;
        directory.resize(end);
        DWORD attributes = GetFileAttributesA(directory.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
}

FileReadResult OpenFailure(const char *path, DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND) return FileReadResult::kMissing;
    if (error == ERROR_PATH_NOT_FOUND && !IsBlockedByAFile(path)) return FileReadResult::kMissing;
    return FileReadResult::kFailed;
}

FileReadResult ReadWhole(const char *path, std::string *contents) {
    HANDLE file = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OpenFailure(path, GetLastError());
    // A device (NUL, CON, COM1) or a pipe opens too, but is no settings file.
    FileReadResult result = FileReadResult::kFailed;
    try {
        if (GetFileType(file) == FILE_TYPE_DISK) result = ReadAll(file, contents);
    } catch (...) {  // out of memory: the caller learns of it, the handle is not lost
        CloseHandle(file);
        throw;
    }
    CloseHandle(file);
    return result;
}

// The path of the file that a link at path leads to, as the system names it.
// The name is read into an area of 32767 characters, the longest path
// Windows has, allocated before the handle is opened so that nothing can
// throw while it is open.
int FinalPathOf(const char *path, std::string *target) {
    std::string final(32768, '\0');
    HANDLE file = CreateFileA(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD length = GetFinalPathNameByHandleA(file, &final[0], static_cast<DWORD>(final.size()), 0);
    CloseHandle(file);
    if (length == 0 || length >= final.size()) return 0;
    final.resize(length);
    target->swap(final);
    return 1;
}

// A symbolic link is replaced where it leads, so the link survives. A link
// whose file does not exist cannot be followed here and is left alone.
int ResolveTarget(const char *path, std::string *target) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        *target = path;
        return 1;
    }
    return FinalPathOf(path, target);
}

std::string TempName(const char *target, bool short_form, unsigned long number) {
    std::string unique = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(number) + ".tmp";
    if (short_form) return DirectoryPrefix(target) + ".zq" + unique;
    return std::string(target) + ".zq" + unique;
}

bool IsNameTooLong(DWORD error) { return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_PATH_NOT_FOUND; }

TempFile CreateTemp(const char *target, std::string *temp_path) {
    static std::atomic<unsigned long> next_number{0};
    bool short_form = false;  // once the long name proved too long: the target's name left out
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        std::string name = TempName(target, short_form, next_number++);
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            temp_path->swap(name);  // cannot throw, so the new file is never lost track of
            return reinterpret_cast<TempFile>(file);
        }
        DWORD error = GetLastError();
        if (IsNameTooLong(error) && !short_form) {
            short_form = true;
        } else if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return kNoTempFile;
        }
    }
    return kNoTempFile;
}

int WriteAll(TempFile file, const char *data, std::size_t size) {
    while (size > 0) {
        DWORD chunk = size > kMaxWriteChunk ? kMaxWriteChunk : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(AsHandle(file), data, chunk, &written, nullptr) || written == 0) return 0;
        data += written;
        size -= written;
    }
    return 1;
}

int CopyAttributes(const char *target, TempFile file) {
    DWORD attributes = GetFileAttributesA(target);
    if (attributes == INVALID_FILE_ATTRIBUTES) return IsMissingError(GetLastError());
    DWORD kept = attributes & kKeptAttributes;
    if (kept == 0) return 1;  // the new file's own attributes are already right
    FILE_BASIC_INFO basic = {};  // zero times: left as they are
    basic.FileAttributes = kept | FILE_ATTRIBUTE_ARCHIVE;  // it has changed since the last backup
    return SetFileInformationByHandle(AsHandle(file), FileBasicInfo, &basic, sizeof basic) != 0;
}

int FlushFile(TempFile file) { return FlushFileBuffers(AsHandle(file)) != 0; }

int CloseFile(TempFile file) { return CloseHandle(AsHandle(file)) != 0; }

// A read-only file is one not to be changed. Windows' MoveFileExA refuses to
// replace it; Wine's does not, so the rule is kept here for both.
int Replace(const char *temp_path, const char *target) {
    DWORD attributes = GetFileAttributesA(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return 0;
    return MoveFileExA(temp_path, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MOVEFILE_WRITE_THROUGH has already put the directory entry on the disk, and
// Windows offers no flush for a directory handle.
int FlushDirectory(const char *) { return 1; }

int RemoveFile(const char *path) { return DeleteFileA(path) != 0; }

const FileReplaceOps kWin32Ops = {
    ReadWhole, ResolveTarget, CreateTemp, WriteAll, CopyAttributes,
    FlushFile, CloseFile,     Replace,    FlushDirectory, RemoveFile,
};

FileReplaceOps g_ops = kWin32Ops;

}  // namespace

FileReplaceOps &FileReplaceSystem() { return g_ops; }

const FileReplaceOps &DefaultFileReplaceOps() { return kWin32Ops; }

const char *DefaultLineEnding() { return "\r\n"; }

}  // namespace zqplatform
