// pimgr's file calls on Windows: %LOCALAPPDATA%, private directories, and new
// files created by CreateFileA with CREATE_NEW.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "system.h"

namespace pimgr {

namespace {

// The system's text for an error code, without its line break.
std::string SystemReason(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length);
}

}  // namespace

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string StateDirectory() {
    const char *local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && local[0] != '\0') return std::string(local) + "\\pimgr";
    return std::string();
}

// Under %LOCALAPPDATA% a new directory inherits the profile's access list,
// which admits its user (and the system) alone. A part above that cannot be
// created (a drive, a share) is passed: only the end has to be a directory.
bool MakePrivateDirectories(const std::string &path, std::string *reason) {
    DWORD failure = ERROR_SUCCESS;
    for (std::size_t end = path.find_first_of("\\/", 1);; end = path.find_first_of("\\/", end + 1)) {
        if (!CreateDirectoryA(path.substr(0, end).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            failure = GetLastError();
        }
        if (end == std::string::npos) break;
    }
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *reason = path + ": " + (failure != ERROR_SUCCESS ? SystemReason(failure) : "not a directory");
        return false;
    }
    return true;
}

// --- New files ---------------------------------------------------------------

// The directory is held open without FILE_SHARE_DELETE, so that it cannot be
// renamed or replaced while pimgr writes into it. A link (junction, symbolic
// link) is opened as itself and refused. Its owner is not read here: on
// Windows an existing directory is taken when it is no link and empty.
NewFileDirectory::NewFileDirectory(const std::string &path) : path_(path) {
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        reason_ = SystemReason(GetLastError());
        return;
    }
    HANDLE handle = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason_ = SystemReason(GetLastError());
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) reason_ = SystemReason(GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) reason_ = "it is a link";
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) reason_ = "it is not a directory";
    else if (!IsEmpty()) reason_ = reason_.empty() ? "it is not empty" : reason_;
    if (reason_.empty()) return;
    refused_ = true;
    CloseHandle(handle);
    handle_ = kNoHandle;
}

NewFileDirectory::~NewFileDirectory() {
    if (ok()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool NewFileDirectory::IsEmpty() {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        reason_ = SystemReason(GetLastError());
        return false;
    }
    bool empty = true;
    do {
        if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) empty = false;
    } while (empty && FindNextFileA(search, &entry));
    FindClose(search);
    return empty;
}

// CREATE_NEW fails on any name that exists, a link or junction included;
// FILE_FLAG_OPEN_REPARSE_POINT keeps a link from ever being followed.
bool NewFileDirectory::AddFile(const std::string &name, const std::string &text) {
    HANDLE file = CreateFileA((path_ + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason_ = SystemReason(GetLastError());
        return false;
    }
    DWORD written = 0;
    BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (!wrote || written != text.size()) reason_ = SystemReason(GetLastError());
    bool closed = CloseHandle(file) != 0;
    return wrote && written == text.size() && closed;
}

}  // namespace pimgr
