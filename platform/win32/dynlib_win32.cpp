// Dynamic libraries on Windows, through LoadLibraryA.
#include <windows.h>

#include <string>

#include "zqplatform/dynlib.h"

namespace {

// A directory, or a device such as NUL or COM1, is no library; only a regular
// file is handed to the loader.
bool IsRegularFile(const std::string &path) {
    if (path.rfind("\\\\.\\", 0) == 0) return false;  // the device namespace
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// LoadLibraryA searches the system's library directories for a relative path,
// and another library of the same name could be opened in place of the file:
// it only ever gets a full path. Empty when the path cannot be made full.
std::string FullPathOf(const char *path) {
    std::string full(MAX_PATH, '\0');
    for (;;) {
        DWORD needed = GetFullPathNameA(path, static_cast<DWORD>(full.size()), &full[0], nullptr);
        if (needed == 0) return std::string();
        if (needed < full.size()) {
            full.resize(needed);
            return full;
        }
        full.resize(needed);  // needed counts the terminator when the area is too small
    }
}

// LoadLibraryA adds ".dll" to a file name without an extension; a trailing
// dot stops that, and the file system ignores it.
void KeepNameAsGiven(std::string *full) {
    std::size_t name = full->find_last_of("\\/");
    name = name == std::string::npos ? 0 : name + 1;
    if (full->find('.', name) == std::string::npos) full->push_back('.');
}

// The error dialog that Windows may show for a damaged library would stop
// an unattended host; the failure is reported as a null handle instead.
HMODULE LoadQuietly(const std::string &path) {
    DWORD previous = 0;
    BOOL changed = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE module = LoadLibraryA(path.c_str());
    if (changed) SetThreadErrorMode(previous, nullptr);
    return module;
}

// GetProcAddress follows forwarded exports into other libraries; only an
// address inside the module's own image is one of its exports.
bool DefinedBy(HMODULE module, FARPROC address) {
    HMODULE owner = nullptr;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    return GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(address), &owner) && owner == module;
}

}  // namespace

void *zqplatform::OpenLibrary(const char *path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    try {
        std::string full = FullPathOf(path);
        if (full.empty() || !IsRegularFile(full)) return nullptr;
        KeepNameAsGiven(&full);
        return LoadQuietly(full);
    } catch (...) {
        return nullptr;
    }
}

void *zqplatform::FindExport(void *module, const char *name) {
    if (module == nullptr || name == nullptr) return nullptr;
    auto library = static_cast<HMODULE>(module);
    FARPROC address = GetProcAddress(library, name);
    if (address == nullptr || !DefinedBy(library, address)) return nullptr;
    return reinterpret_cast<void *>(address);
}

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}
