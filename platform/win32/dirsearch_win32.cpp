// Directory search on Windows: the C runtime's _findfirst/_findnext, whose
// entry has the fields of DirEntry (with 64-bit times), and a directory's
// identity from its volume serial number and file index.
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fileinfo_win32.h"
#include "zqplatform/dirsearch.h"

namespace zqplatform {
namespace {

static_assert(sizeof(_finddata_t::name) == sizeof(DirEntry::name), "names have the same room");

// Saturates instead of wrapping: 2147483648 becomes 2147483647, where a plain cast would turn it
// into a date before 1970.
int32_t ClampTime(__time64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void CopyEntry(const _finddata_t &found, DirEntry *entry) {
    entry->attrib = found.attrib;
    entry->time_create = ClampTime(found.time_create);
    entry->time_access = ClampTime(found.time_access);
    entry->time_write = ClampTime(found.time_write);
    entry->size = found.size;
    // Copies the whole array, not just the string, so both arrays must be equally large; the
    // static_assert above holds that.
    std::memcpy(entry->name, found.name, sizeof entry->name);
    entry->name[sizeof entry->name - 1] = '\0';
}

}  // namespace

// On failure the entry is left untouched. A handle other than kNoSearch stays open until it is
// given to EndSearch.
intptr_t FindFirstEntry(const char *pattern, DirEntry *entry) {
    if (pattern == nullptr || entry == nullptr) return kNoSearch;
    _finddata_t found;
    intptr_t handle = _findfirst(pattern, &found);
    if (handle != kNoSearch) CopyEntry(found, entry);
    return handle;
}

// The end of the listing and an error both give -1, with the entry unchanged. Neither closes the
// handle, so EndSearch is still due.
int FindNextEntry(intptr_t handle, DirEntry *entry) {
    if (handle == kNoSearch || entry == nullptr) return -1;
    _finddata_t found;
    if (_findnext(handle, &found) != 0) return -1;
    CopyEntry(found, entry);
    return 0;
}

void EndSearch(intptr_t handle) {
    if (handle != kNoSearch) _findclose(handle);
}

int StrNICmp(const char *a, const char *b, std::size_t n) { return _strnicmp(a, b, n); }

int GetDirIdentity(const char *path, DirIdentity *identity) {
    BY_HANDLE_FILE_INFORMATION info;
    // CreateFileA opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    if (path == nullptr || identity == nullptr || !ReadPathInformation(path, FILE_FLAG_BACKUP_SEMANTICS, &info))
        return 0;
    // A file index is unique only within its volume, so two identities match only when both fields
    // do.
    identity->device = info.dwVolumeSerialNumber;
    identity->file = FileIndexOf(info);
    return 1;
}

}  // namespace zqplatform
