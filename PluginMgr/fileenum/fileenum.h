// The directory enumerator: lists, one entry at a time, the entries of a
// single directory that pass a filter (files with one extension,
// subdirectories, or whatever a wildcard pattern selects). It never descends
// by itself, never sorts and never buffers; entries come in the order the
// platform's directory search yields them. Internal to the manager: nothing
// here is exported. All memory comes from the library pool.
//
// Calling order: an open; while the slot holds a FileInfo, use it and call
// FENUM_Next; at last FENUM_Close. An open that returns nullptr leaves
// nothing to close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"
#include "zqplatform/dirsearch.h"

struct FileEnumerator;

// Decides whether the enumerator's current entry is handed out: nonzero yes.
using EntryFilter = int (*)(const FileEnumerator *enumerator, int32_t argument);

// The current entry of one enumerator. It lives inside its enumerator and is
// overwritten in place by every step of the search.
struct FileInfo {
    uint32_t tag;  // kTagFileInfo
    FileInfo *self;
    FileEnumerator *owner;
    zqplatform::DirEntry entry;
};

// One directory listing in progress.
struct FileEnumerator {
    uint32_t tag;  // kTagFileEnumerator
    FileEnumerator *self;
    FileInfo info;         // the only FileInfo this enumerator hands out
    char *extension;       // owned, dot included; file listings only
    char *base_directory;  // owned; less one trailing backslash; may be ""
    EntryFilter filter;
    int32_t filter_argument;  // extension length for file listings, else 0
    uint8_t first_entry;      // the entry the search start filled in is unread
    intptr_t search_handle;   // zqplatform::kNoSearch when no search is open
};

// The self check reads tag and self first, in this order; pin the layout so a
// reordering fails to compile.
static_assert(offsetof(FileInfo, tag) == 0, "tag leads the record");
static_assert(offsetof(FileInfo, self) == sizeof(void *), "self follows the tag");
static_assert(offsetof(FileInfo, owner) > offsetof(FileInfo, self), "field order");
static_assert(offsetof(FileInfo, entry) > offsetof(FileInfo, owner), "field order");
static_assert(offsetof(FileEnumerator, tag) == 0, "tag leads the record");
static_assert(offsetof(FileEnumerator, self) == sizeof(void *), "self follows the tag");
static_assert(offsetof(FileEnumerator, info) > offsetof(FileEnumerator, self), "field order");
static_assert(offsetof(FileEnumerator, extension) > offsetof(FileEnumerator, info), "field order");
static_assert(offsetof(FileEnumerator, base_directory) > offsetof(FileEnumerator, extension), "field order");
static_assert(offsetof(FileEnumerator, filter) > offsetof(FileEnumerator, base_directory), "field order");
static_assert(offsetof(FileEnumerator, filter_argument) > offsetof(FileEnumerator, filter), "field order");
static_assert(offsetof(FileEnumerator, first_entry) > offsetof(FileEnumerator, filter_argument), "field order");
static_assert(offsetof(FileEnumerator, search_handle) > offsetof(FileEnumerator, first_entry), "field order");
static_assert(sizeof(intptr_t) == sizeof(void *), "a search handle holds a pointer");

// Area sizes, terminator included. Text that does not fit makes the operation
// fail; it is never cut short and used as another path.
constexpr std::size_t kSearchPatternArea = 260;
constexpr std::size_t kFullPathArea = 1024;

// Files of directory whose names end in extension (dot included, letter case
// ignored); directories are never listed. directory may be nullptr (the
// current directory; full paths are then bare names) or "" (the root; full
// paths then begin with '/'). Sets *slot to the first entry and returns the
// enumerator; nullptr (and *slot nullptr) when there is no extension, no slot,
// nothing accepted, the directory cannot be listed or does not fit.
FileEnumerator *FENUM_OpenFiles(const char *directory, const char *extension, FileInfo **slot);
// Subdirectories of directory, never "." or "..", hidden ones and links to
// directories included. Otherwise as FENUM_OpenFiles.
FileEnumerator *FENUM_OpenSubdirs(const char *directory, FileInfo **slot);
// Every entry of directory whose name matches pattern ('*' any run, '?' one
// character; nullptr means "*"), "." and ".." included. No directory: nullptr
// at once, *slot left as it was.
FileEnumerator *FENUM_OpenPattern(const char *directory, const char *pattern, FileInfo **slot);
// Moves to the next accepted entry: 1 and *slot set to the enumerator's
// FileInfo, or 0 and *slot nullptr at the end (again on every later call).
// An enumerator that fails its self check, or no slot: 0, slot untouched.
int FENUM_Next(FileEnumerator *enumerator, FileInfo **slot);
// Ends the search and releases the enumerator, its FileInfo and its copies.
// An enumerator that fails its self check: nothing happens.
void FENUM_Close(FileEnumerator *enumerator);
// The entry's full path with '/' separators: base directory, separator, name
// (the bare name when the listing had no directory), cut to size - 1
// characters and terminated; 1 also when cut. 0 when info fails its self
// check, its listing has no open search, area is nullptr, size < 1 (nothing
// written) or the full path exceeds its area (area left empty).
int FENUM_GetFullPath(FileInfo *info, char *area, int size);
// The entry's bare name, cut to size - 1 characters and terminated, with '/'
// for any backslash: 1. Failures as FENUM_GetFullPath.
int FENUM_GetName(FileInfo *info, char *area, int size);
// In place, up to the terminator: mode 1 turns every backslash into '/',
// any other mode every '/' into a backslash. nullptr: nothing.
void ConvertSeparators(char *text, int mode);
