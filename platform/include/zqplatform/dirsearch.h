// Directory search: the entries of one directory, one at a time, in the order
// the file system gives them, never sorted.
#pragma once

#include <cstdint>

namespace zqplatform {

constexpr uint32_t kAttribSubdir = 0x10;
constexpr intptr_t kNoSearch = -1;

// Layout of one directory entry as the search fills it in. Only attrib (the
// subdirectory bit) and name are relied upon.
struct DirEntry {
    uint32_t attrib;
    int32_t time_create;
    int32_t time_access;
    int32_t time_write;
    uint32_t size;
    char name[260];
};

// Starts a search of the directory that pattern names, for the entries whose
// names match its last component ('*' any run of characters, '?' one
// character). Separators in pattern are backslashes. Fills entry with the
// first match and returns the search handle, or kNoSearch when the directory
// cannot be searched or nothing matches. Names that hold a backslash (a
// separator in every path composed from them) or do not fit the entry are
// never listed.
intptr_t FindFirstEntry(const char *pattern, DirEntry *entry);
// Fills entry with the next match: 0; anything else ends the listing.
int FindNextEntry(intptr_t handle, DirEntry *entry);
// Ends a search.
void EndSearch(intptr_t handle);

// Compares at most n characters ignoring ASCII letter case; 0 means equal.
int StrNICmp(const char *a, const char *b, std::size_t n);

// Identity of a directory (device and inode, or volume and file index), so a
// descent can tell a directory it is already inside. 1 when found, 0 not.
struct DirIdentity {
    uint64_t device;
    uint64_t file;
};
int GetDirIdentity(const char *path, DirIdentity *identity);

}  // namespace zqplatform
