// Which file or directory a path names on Windows, as the services here read
// it: through a handle that asks for no access (so neither the file's rights
// nor another process's sharing stand in the way), whose information gives
// the volume serial number and file index that name it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace zqplatform {

// What the file system says of path, opened as it exists with flags:
// FILE_FLAG_BACKUP_SEMANTICS opens a directory, FILE_FLAG_OPEN_REPARSE_POINT
// a link itself rather than where it leads. false when it cannot be opened or
// read; the handle is closed either way.
inline bool ReadPathInformation(const char *path, DWORD flags, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BOOL found = GetFileInformationByHandle(handle, info);
    CloseHandle(handle);
    return found != 0;
}

inline uint64_t FileIndexOf(const BY_HANDLE_FILE_INFORMATION &info) {
    return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace zqplatform
