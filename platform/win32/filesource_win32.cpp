// A file's bytes on Windows, through ReadFile at offsets of one handle.
#include "filesource_win32.h"

#include "zqplatform/filesource.h"

bool zqplatform::ReadFileBytes(const char *path, ByteSourceUse use, void *context) {
    if (path == nullptr || path[0] == '\0') return false;
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // A device or pipe opened by name is no file to read.
    bool used = false;
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        const HandleFileSource file(ReadFromHandle{handle}, HandleFileSize(handle));
        used = use(file, context);
    }
    CloseHandle(handle);
    return used;
}
