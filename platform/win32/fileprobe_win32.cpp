#include "zqplatform/fileprobe.h"

#include <windows.h>

// A missing directory on the way is left as doubt: the file reader tells it
// apart from a file standing where a directory should be, and decides.
bool zqplatform::NothingAtPath(const char *path) {
    return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}
