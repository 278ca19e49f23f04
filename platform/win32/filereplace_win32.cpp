// File replacement on Windows: CreateFileA(CREATE_NEW) a temporary file beside
// the target, write, FlushFileBuffers, then MoveFileExA over the target with
// write-through, which returns only once the move itself is on the disk. The
// target is checked, by volume serial number and file index, to be the file
// that was read; a file that did not exist is created without replacing.
#define _CRT_RAND_S  // rand_s, from the system's random source
#include <stdlib.h>

#include "zqplatform/filereplace.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "fileinfo_win32.h"
#include "owner_win32.h"

namespace zqplatform {
namespace {

constexpr int kMaxTempAttempts = 16;  // random names collide by chance almost never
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

// Sized from the length already checked against the limit: asking the file
// again would let a writer that grows it in between choose the allocation.
FileReadResult ReadAll(HANDLE file, uint64_t expected, std::string *contents) {
    contents->resize(static_cast<std::size_t>(expected) + 1);  // the spare byte lets the read see the end
    std::size_t have = 0;
    for (;;) {
        if (have > kMaxReadSize) return FileReadResult::kFailed;  // it grew since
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

bool InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info) { return GetFileInformationByHandle(handle, info) != 0; }

// The directory of target as a path that opens it ("." for a bare name).
std::string DirectoryToOpen(const std::string &target) {
    std::string prefix = DirectoryPrefix(target);
    if (prefix.empty()) return ".";
    if (prefix.size() > 1 && (prefix.back() == '\\' || prefix.back() == '/') && prefix[prefix.size() - 2] != ':')
        prefix.pop_back();
    return prefix;
}

bool DirectoryIdentity(const std::string &target, uint64_t *volume, uint64_t *file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!ReadPathInformation(DirectoryToOpen(target).c_str(), FILE_FLAG_BACKUP_SEMANTICS, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    *volume = info.dwVolumeSerialNumber;
    *file = FileIndexOf(info);
    return true;
}

void NoteDirectory(FileIdentity *identity) {
    identity->dir_known = DirectoryIdentity(identity->target, &identity->dir_volume, &identity->dir_file);
}

// A link at the name itself (swapped in since the target was found) is
// opened as the link, and refused by the caller.
constexpr DWORD kNoFollow = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

HANDLE OpenNoFollow(const char *path, DWORD access) {
    return CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
}

bool IsPlainFile(const BY_HANDLE_FILE_INFORMATION &info) {
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

FileReadResult ReadOpened(HANDLE file, std::string *contents, FileIdentity *seen) {
    // A device (NUL, CON, COM1) or a pipe opens too, but is no settings file.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !InfoOf(file, &info) || !IsPlainFile(info))
        return FileReadResult::kFailed;
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kMaxReadSize) return FileReadResult::kFailed;
    FileReadResult result = ReadAll(file, size, contents);
    if (result != FileReadResult::kRead || contents->size() > kMaxReadSize) return FileReadResult::kFailed;
    seen->exists = true;
    seen->volume = info.dwVolumeSerialNumber;
    seen->file = FileIndexOf(info);
    seen->attributes = info.dwFileAttributes;
    return result;
}

int ResolveTarget(const char *path, std::string *target);

FileReadResult ReadWhole(const char *path, std::string *contents, FileIdentity *identity) {
    FileIdentity seen;
    if (!ResolveTarget(path, &seen.target)) return FileReadResult::kFailed;
    HANDLE file = OpenNoFollow(seen.target.c_str(), GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        FileReadResult result = OpenFailure(seen.target.c_str(), GetLastError());
        if (result == FileReadResult::kMissing) {
            NoteDirectory(&seen);
            *identity = std::move(seen);
        }
        return result;
    }
    FileReadResult result = FileReadResult::kFailed;
    try {
        result = ReadOpened(file, contents, &seen);
    } catch (...) {  // out of memory: the caller learns of it, the handle is not lost
        CloseHandle(file);
        throw;
    }
    CloseHandle(file);
    if (result != FileReadResult::kRead) return result;
    NoteDirectory(&seen);
    *identity = std::move(seen);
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

// Whether the link at path itself (not where it leads) belongs to this
// process's user, the system or the Administrators group.
bool IsTrustedLink(const char *path) {
    HANDLE link = CreateFileA(path, READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return false;
    bool trusted = IsOwnedByUs(link);
    CloseHandle(link);
    return trusted;
}

// A symbolic link is replaced where it leads, so the link survives; as on
// POSIX, only a link of our own user's (or the system's) is followed, since
// anyone else's could point the write at a file of his choosing. Only the
// link at the name is checked: the system resolves any further ones itself.
// A link whose file does not exist cannot be followed here and is left alone.
int ResolveTarget(const char *path, std::string *target) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        *target = path;
        return 1;
    }
    return IsTrustedLink(path) ? FinalPathOf(path, target) : 0;
}

bool NamesFileRead(const char *path, const FileIdentity &read) {
    BY_HANDLE_FILE_INFORMATION info;
    return ReadPathInformation(path, kNoFollow, &info) && IsPlainFile(info) &&
           info.dwVolumeSerialNumber == read.volume && FileIndexOf(info) == read.file;
}

bool IsFree(const std::string &path) {
    return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES && IsMissingError(GetLastError());
}

int OpenTarget(const char *path, const FileIdentity &read, ReplaceTarget *target) {
    std::string resolved;
    if (!ResolveTarget(path, &resolved) || resolved != read.target || !read.dir_known) return 0;
    uint64_t volume = 0, file = 0;
    if (!DirectoryIdentity(resolved, &volume, &file) || volume != read.dir_volume || file != read.dir_file) return 0;
    if (read.exists ? !NamesFileRead(resolved.c_str(), read) : !IsFree(resolved)) return 0;
    std::string directory = DirectoryPrefix(resolved);
    std::string name = resolved.substr(directory.size());
    target->directory_path.swap(directory);
    target->name.swap(name);
    target->path.swap(resolved);
    return 1;
}

// The steps after the temporary file exists allocate nothing, so running out
// of memory cannot leave it behind: its full path is what create_temp hands
// out, and the target's is directory_path + name, built here once.
std::string FullPath(const ReplaceTarget &target, const std::string &name) { return target.directory_path + name; }

unsigned RandomHalf() {
    unsigned number = 0;
    if (rand_s(&number) != 0) number = static_cast<unsigned>(GetTickCount64()) ^ GetCurrentProcessId();
    return number;
}

std::string TempName(const std::string &target_name, bool short_form) {
    char unique[32];
    std::snprintf(unique, sizeof unique, ".zq%08x%08x.tmp", RandomHalf(), RandomHalf());
    return short_form ? std::string(unique) : target_name + unique;
}

bool IsNameTooLong(DWORD error) { return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_PATH_NOT_FOUND; }

TempFile CreateTemp(const ReplaceTarget &target, std::string *temp_name) {
    bool short_form = false;  // once the long name proved too long: the target's name left out
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        std::string name = FullPath(target, TempName(target.name, short_form));
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            temp_name->swap(name);  // cannot throw, so the new file is never lost track of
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

// The attributes come from the read, never from whatever the name holds now.
int CopyAttributes(TempFile file, FileIdentity *identity) {
    DWORD kept = identity->exists ? (identity->attributes & kKeptAttributes) : 0;
    if (kept != 0) {
        FILE_BASIC_INFO basic = {};                            // zero times: left as they are
        basic.FileAttributes = kept | FILE_ATTRIBUTE_ARCHIVE;  // it has changed since the last backup
        if (!SetFileInformationByHandle(AsHandle(file), FileBasicInfo, &basic, sizeof basic)) return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!InfoOf(AsHandle(file), &info)) return 0;
    identity->volume = info.dwVolumeSerialNumber;
    identity->file = FileIndexOf(info);
    identity->attributes = kept;
    return 1;
}

int FlushFile(TempFile file) { return FlushFileBuffers(AsHandle(file)) != 0; }

int CloseFile(TempFile file) { return CloseHandle(AsHandle(file)) != 0; }

// A read-only file is one not to be changed. Windows' MoveFileExA refuses to
// replace it; Wine's does not, so the rule is kept here for both. A new file
// is moved without REPLACE_EXISTING: it never replaces one that appeared.
int Replace(const ReplaceTarget &target, const std::string &temp_path, const FileIdentity &read) {
    const char *path = target.path.c_str();
    if (!read.exists) return MoveFileExA(temp_path.c_str(), path, MOVEFILE_WRITE_THROUGH) != 0;
    if (!NamesFileRead(path, read)) return 0;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return 0;
    return MoveFileExA(temp_path.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MOVEFILE_WRITE_THROUGH has already put the directory entry on the disk, and
// Windows offers no flush for a directory handle.
int FlushDirectory(const ReplaceTarget &) { return 1; }

int RemoveFile(const ReplaceTarget &, const std::string &temp_path) { return DeleteFileA(temp_path.c_str()) != 0; }

// The directory was checked by its identity; no handle stays open.
void CloseTarget(ReplaceTarget *) {}

const FileReplaceOps kWin32Ops = {
    ReadWhole, OpenTarget, CreateTemp,     WriteAll,   CopyAttributes, FlushFile,
    CloseFile, Replace,    FlushDirectory, RemoveFile, CloseTarget,
};

FileReplaceOps g_ops = kWin32Ops;

}  // namespace

FileReplaceOps &FileReplaceSystem() { return g_ops; }

const FileReplaceOps &DefaultFileReplaceOps() { return kWin32Ops; }

const char *DefaultLineEnding() { return "\r\n"; }

}  // namespace zqplatform
