// Dynamic libraries on Windows, through LoadLibraryA.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "zqplatform/blockreader.h"
#include "zqplatform/dynlib.h"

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

// ReadFile at an offset, for the block reader: bytes read, 0 on failure.
struct ReadFromHandle {
    HANDLE file;
    std::size_t operator()(uint64_t at, void *into, std::size_t length) const {
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (length > MAXDWORD || !ReadFile(file, into, static_cast<DWORD>(length), &got, &where)) return 0;
        return got;
    }
};
using FileReader = zqplatform::BlockReader<ReadFromHandle>;

uint64_t FileSize(HANDLE file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

enum class PreCheck { kToLoader, kNoneOfNames, kSomeOfNames };

// Where a PE image's sections lie in its file.
struct PeLayout {
    uint64_t sections_at = 0;
    unsigned section_count = 0;
    uint32_t export_rva = 0, export_size = 0;
};

bool OffsetOf(const FileReader &file, const PeLayout &layout, uint32_t rva, uint64_t *offset) {
    for (unsigned index = 0; index < layout.section_count; ++index) {
        IMAGE_SECTION_HEADER section;
        if (!file.Read(layout.sections_at + uint64_t{index} * sizeof section, &section, sizeof section)) return false;
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData) {
            *offset = uint64_t{section.PointerToRawData} + (rva - section.VirtualAddress);
            return true;
        }
    }
    return false;
}

// The headers of a PE image built for this process's pointer size.
bool ReadPeLayout(const FileReader &file, PeLayout *layout) {
    IMAGE_DOS_HEADER dos;
    if (!file.Read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return false;
    IMAGE_NT_HEADERS nt;  // this process's own kind (PE32 or PE32+)
    const uint64_t nt_at = static_cast<uint32_t>(dos.e_lfanew);
    if (!file.Read(nt_at, &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE) return false;
    if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) return false;
    layout->sections_at = nt_at + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    layout->section_count = nt.FileHeader.NumberOfSections;
    if (nt.OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) {
        const IMAGE_DATA_DIRECTORY &exports = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        layout->export_rva = exports.VirtualAddress;
        layout->export_size = exports.Size;
    }
    return true;
}

// -1, 0 or 1 as the export name at rva sorts before, equal to or after name;
// 2 when it cannot be read.
int CompareExportName(const FileReader &file, const PeLayout &layout, uint32_t rva, const char *name) {
    char text[64];
    const std::size_t length = std::strlen(name);
    uint64_t at = 0;
    if (length + 1 > sizeof text || !OffsetOf(file, layout, rva, &at)) return 2;
    std::memset(text, 0, sizeof text);
    // Read the name's length and its terminator; a shorter file end still compares.
    for (std::size_t index = 0; index <= length; ++index) {
        if (!file.Read(at + index, &text[index], 1)) return 2;
        if (text[index] == '\0') break;
    }
    int order = std::strncmp(text, name, length + 1);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Whether the export directory names name with an address of the image's own.
// An export whose address lies inside the export directory is forwarded to
// another library and does not count. Names are sorted, as the loader's own
// binary search needs them.
PreCheck FindExportName(const FileReader &file, const PeLayout &layout, const IMAGE_EXPORT_DIRECTORY &directory,
                        const char *name) {
    uint64_t names_at = 0, ordinals_at = 0, functions_at = 0;
    if (!OffsetOf(file, layout, directory.AddressOfNames, &names_at) ||
        !OffsetOf(file, layout, directory.AddressOfNameOrdinals, &ordinals_at) ||
        !OffsetOf(file, layout, directory.AddressOfFunctions, &functions_at))
        return PreCheck::kToLoader;
    uint32_t low = 0, high = directory.NumberOfNames;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2, rva = 0;
        if (!file.Read(names_at + uint64_t{middle} * 4, &rva, 4)) return PreCheck::kToLoader;
        int order = CompareExportName(file, layout, rva, name);
        if (order == 2) return PreCheck::kToLoader;
        if (order < 0) low = middle + 1;
        if (order > 0) high = middle;
        if (order != 0) continue;
        WORD ordinal = 0;
        uint32_t address = 0;
        if (!file.Read(ordinals_at + uint64_t{middle} * 2, &ordinal, 2) ||
            !file.Read(functions_at + uint64_t{ordinal} * 4, &address, 4))
            return PreCheck::kToLoader;
        bool forwarded = address >= layout.export_rva && address - layout.export_rva < layout.export_size;
        return forwarded || address == 0 ? PreCheck::kNoneOfNames : PreCheck::kSomeOfNames;
    }
    return PreCheck::kNoneOfNames;
}

// The export-table pre-check of a PE file: which of the names its export
// directory defines, before the loader maps it and runs its DllMain.
PreCheck CheckPeFile(const FileReader &file, const char *const names[], int count) {
    PeLayout layout;
    if (!ReadPeLayout(file, &layout)) return PreCheck::kToLoader;
    if (layout.export_rva == 0 || layout.export_size == 0) return PreCheck::kNoneOfNames;
    IMAGE_EXPORT_DIRECTORY directory;
    uint64_t directory_at = 0;
    if (!OffsetOf(file, layout, layout.export_rva, &directory_at) ||
        !file.Read(directory_at, &directory, sizeof directory))
        return PreCheck::kToLoader;
    for (int index = 0; index < count; ++index) {
        PreCheck found = FindExportName(file, layout, directory, names[index]);
        if (found != PreCheck::kNoneOfNames) return PreCheck::kSomeOfNames;  // defined, or unreadable
    }
    return PreCheck::kNoneOfNames;
}

// One open of the file for the pre-check; a file that cannot be opened here
// goes to the loader, which gives its own reason.
bool DefinesNoneOf(const std::string &path, const char *const names[], int count) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    PreCheck verdict = CheckPeFile(FileReader(ReadFromHandle{handle}, FileSize(handle)), names, count);
    CloseHandle(handle);
    return verdict == PreCheck::kNoneOfNames;
}

// GetProcAddress follows forwarded exports into other libraries; only an
// address inside the module's own image is one of its exports.
bool DefinedBy(HMODULE module, FARPROC address) {
    HMODULE owner = nullptr;
    DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    return GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(address), &owner) && owner == module;
}

}  // namespace

// An exception thrown while a library initialises is a crash of that library;
// nothing here catches it.
void *zqplatform::OpenLibrary(const char *path, const char *const names[], int count, OpenFailure *failure) {
    failure->none_of_the_names = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return nullptr;
    }
    std::string full = PreparedPath(path, failure);
    if (full.empty()) return nullptr;
    if (DefinesNoneOf(full, names, count)) {
        failure->none_of_the_names = true;
        SetReason(failure, "defines none of the names");
        return nullptr;
    }
    return LoadQuietly(full, failure);
}

void *zqplatform::OpenKnownLibrary(const char *path, OpenFailure *failure) {
    failure->none_of_the_names = false;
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

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}
