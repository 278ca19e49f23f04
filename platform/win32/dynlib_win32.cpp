// Dynamic libraries on Windows, through LoadLibraryA.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "filesource_win32.h"
#include "zqplatform/dynlib.h"
#include "zqportable/exportreader.h"

namespace {

// A directory, or a device such as NUL or COM1, is no library; only a regular
// file is handed to the loader. Sets *regular; returns the system's error code
// when the attributes cannot be read (a missing file), else 0.
DWORD IsRegularFile(const std::string &path, bool *regular) {
    *regular = false;
    if (path.rfind("\\\\.\\", 0) == 0) return 0;  // the device namespace
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    *regular = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    return 0;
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

void SetReason(zqplatform::OpenFailure *failure, const char *reason) {
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason);
}

// The system's own text for an error code, without its trailing line break.
void SetSystemReason(zqplatform::OpenFailure *failure, DWORD code) {
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = FormatMessageA(flags, nullptr, code, 0, failure->reason, sizeof failure->reason, nullptr);
    while (length > 0 && (failure->reason[length - 1] == '\n' || failure->reason[length - 1] == '\r' ||
                          failure->reason[length - 1] == ' ')) {
        failure->reason[--length] = '\0';
    }
    if (length == 0) std::snprintf(failure->reason, sizeof failure->reason, "error %lu", code);
}

// The error dialog that Windows may show for a damaged library would stop
// an unattended host; the failure is reported as a null handle instead.
HMODULE LoadQuietly(const std::string &path, zqplatform::OpenFailure *failure) {
    DWORD previous = 0;
    BOOL changed = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE module = LoadLibraryA(path.c_str());
    DWORD error = module == nullptr ? GetLastError() : 0;
    if (changed) SetThreadErrorMode(previous, nullptr);
    if (module == nullptr) SetSystemReason(failure, error);
    return module;
}

// The full path handed to the loader, or empty (with the reason set). Only
// this preparation is guarded against running out of memory; nothing catches
// around the loader itself.
std::string PreparedPath(const char *path, zqplatform::OpenFailure *failure) noexcept {
    try {
        std::string full = FullPathOf(path);
        if (full.empty()) {
            SetSystemReason(failure, GetLastError());
            return std::string();
        }
        bool regular = false;
        DWORD error = IsRegularFile(full, &regular);
        if (error != 0) SetSystemReason(failure, error);
        else if (!regular) SetReason(failure, "not a regular file");
        if (!regular) return std::string();
        KeepNameAsGiven(&full);
        return full;
    } catch (const std::bad_alloc &) {
        SetReason(failure, "out of memory");
        return std::string();
    }
}

// One open of the file for the pre-check; a file that cannot be opened here
// goes to the loader, which gives its own reason.
// identity (may be nullptr): read from the same bytes when nothing refuses the file.
zqplatform::ExportVerdict PreCheck(const std::string &path, const char *const names[], int count,
                                   zqplatform::CandidateIdentity *identity = nullptr,
                                   const zqplatform::IdentityGate *gate = nullptr) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {zqplatform::ExportStatus::kUnreadable, nullptr};
    zqplatform::HandleFileSource file(zqplatform::ReadFromHandle{handle}, zqplatform::HandleFileSize(handle));
    if (identity != nullptr && zqplatform::RefusedOnIdentity(file, names, gate, identity)) {
        CloseHandle(handle);
        return {zqplatform::ExportStatus::kUnreadable, nullptr};
    }
    zqplatform::ExportVerdict verdict = zqplatform::ReadPeExports(file, names, count);
    if (identity != nullptr && gate == nullptr && verdict.damage == nullptr &&
        verdict.status != zqplatform::ExportStatus::kDefinesNone)
        identity->read = zqplatform::ReadImageIdentity(file, names, &identity->image);
    CloseHandle(handle);
    return verdict;
}

// The pre-check's verdict as OpenLibrary acts on it: true when the loader may have the file.
bool PassedPreCheck(const zqplatform::ExportVerdict &verdict, zqplatform::OpenFailure *failure) {
    if (verdict.damage != nullptr) {
        failure->refused_by_reader = true;
        SetReason(failure, verdict.damage);
        return false;
    }
    if (verdict.status == zqplatform::ExportStatus::kDefinesNone) {
        failure->none_of_the_names = true;
        SetReason(failure, "defines none of the names");
        return false;
    }
    return true;
}

// GetProcAddress follows forwarded exports into other libraries; only an
// address inside the module's own image is one of its exports.
bool DefinedBy(HMODULE module, FARPROC address) {
    HMODULE owner = nullptr;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    return GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(address), &owner) && owner == module;
}

// The end of the committed, readable region of the module's own image that
// holds address, or nullptr.
const char *ReadableRegionEnd(HMODULE module, const void *address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) == 0) return nullptr;
    if (info.AllocationBase != module || info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) != 0) return nullptr;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if ((info.Protect & readable) == 0) return nullptr;
    return static_cast<const char *>(info.BaseAddress) + info.RegionSize;
}

}  // namespace

// An exception thrown while a library initialises is a crash of that library;
// nothing here catches it. No trusted file is ever given here: the policy
// that opens one cannot be set on Windows.
void *zqplatform::OpenLibrary(const char *path, const char *const names[], int count, const TrustedFile *,
                              OpenFailure *failure) {
    failure->none_of_the_names = false;
    failure->refused_by_reader = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return nullptr;
    }
    std::string full = PreparedPath(path, failure);
    if (full.empty()) return nullptr;
    if (!PassedPreCheck(PreCheck(full, names, count), failure)) return nullptr;
    return LoadQuietly(full, failure);
}

bool zqplatform::CheckLibraryFile(const char *path, const char *const names[], int count, const TrustedFile *,
                                  OpenFailure *failure, CandidateIdentity *identity, const IdentityGate *gate) {
    failure->none_of_the_names = false;
    failure->refused_by_reader = false;
    identity->read = false;
    identity->refused_on_identity = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return false;
    }
    std::string full = PreparedPath(path, failure);
    if (full.empty()) return false;
    zqplatform::ExportVerdict verdict = PreCheck(full, names, count, identity, gate);
    if (identity->refused_on_identity) {
        SetReason(failure, "refused on its identity");
        return false;
    }
    return PassedPreCheck(verdict, failure);
}

void *zqplatform::MapCheckedLibrary(const char *path, const TrustedFile *, OpenFailure *failure) {
    return OpenKnownLibrary(path, failure);
}

void *zqplatform::OpenKnownLibrary(const char *path, OpenFailure *failure) {
    failure->none_of_the_names = false;
    failure->refused_by_reader = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return nullptr;
    }
    std::string full = PreparedPath(path, failure);
    return full.empty() ? nullptr : LoadQuietly(full, failure);
}

void *zqplatform::FindExport(void *module, const char *name) {
    if (module == nullptr || name == nullptr) return nullptr;
    auto library = static_cast<HMODULE>(module);
    FARPROC address = GetProcAddress(library, name);
    if (address == nullptr || !DefinedBy(library, address)) return nullptr;
    return reinterpret_cast<void *>(address);
}

// A range may span regions of differing protection; each must be readable.
bool zqplatform::IsLibraryData(void *module, const void *address, std::size_t length) {
    auto at = static_cast<const char *>(address);
    const char *const end = at + length;
    do {
        const char *region_end = ReadableRegionEnd(static_cast<HMODULE>(module), at);
        if (region_end == nullptr) return false;
        at = region_end;
    } while (at < end);
    return true;
}

bool zqplatform::IsLibraryString(void *module, const char *text) {
    for (const char *at = text;;) {
        const char *region_end = ReadableRegionEnd(static_cast<HMODULE>(module), at);
        if (region_end == nullptr) return false;
        if (std::memchr(at, '\0', static_cast<std::size_t>(region_end - at)) != nullptr) return true;
        at = region_end;
    }
}

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

// The module that holds the address, if any: the system's list of loaded
// modules, with no reference taken.
bool zqplatform::IsLibraryMapped(const void *address) {
    if (address == nullptr) return false;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE owner = nullptr;
    return GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &owner) && owner != nullptr;
}
