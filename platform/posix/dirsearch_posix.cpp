// Directory search on POSIX: opendir/readdir behind the find-first/find-next
// contract. Patterns arrive with backslashes; the last component is matched
// against each name ('*', '?', ASCII letter case ignored, as the Windows call
// does). Entries come one at a time in readdir order, never sorted or buffered.
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "zqplatform/dirsearch.h"
#include "zqplatform/pathsep.h"
#include "zqportable/asciicase.h"

namespace zqplatform {
namespace {

constexpr std::size_t kTextArea = sizeof(DirEntry{}.name);

struct Search {
    DIR *dir;
    char mask[kTextArea];
};

// Wildcard match, backtracking only to the last '*' seen: at most
// (name length x mask length) steps, no recursion.
bool MatchesMask(const char *mask, const char *name) {
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name != '\0') {
        if (*mask == '*') {
            star = mask++;
            resume = name;
        } else if (*mask != '\0' && (*mask == '?' || AsciiLower(*mask) == AsciiLower(*name))) {
            ++mask;
            ++name;
        } else if (star != nullptr) {
            mask = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*mask == '*') ++mask;
    return *mask == '\0';
}

// Splits a backslash pattern into the directory to open and the mask. No
// separator: the current directory; an empty directory part: the root.
bool SplitPattern(const char *pattern, char (&directory)[kTextArea], char (&mask)[kTextArea]) {
    std::size_t length = std::strlen(pattern);
    if (length >= kTextArea) return false;
    std::memcpy(directory, pattern, length + 1);
    ReplaceSeparators(directory, '\\', '/');
    char *last = std::strrchr(directory, '/');
    if (last == nullptr) {
        std::memcpy(mask, directory, length + 1);
        std::memcpy(directory, ".", 2);
        return true;
    }
    std::memcpy(mask, last + 1, std::strlen(last + 1) + 1);
    if (last == directory) {
        last[1] = '\0';  // the root keeps its '/'
    } else {
        *last = '\0';
    }
    return true;
}

int32_t ClampTime(time_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void FillFromStat(const struct stat &info, DirEntry *entry) {
    entry->attrib = S_ISDIR(info.st_mode) ? kAttribSubdir : 0;
    auto size = static_cast<uint64_t>(info.st_size);
    entry->size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    entry->time_create = ClampTime(info.st_ctime);
    entry->time_access = ClampTime(info.st_atime);
    entry->time_write = ClampTime(info.st_mtime);
}

// The directory bit from d_type where it is certain; links and unknown types
// are resolved through stat, following links (a dangling link is a file).
void FillAttributes(DIR *dir, const struct dirent *item, DirEntry *entry) {
    if (item->d_type == DT_DIR) {
        entry->attrib = kAttribSubdir;
        return;
    }
    if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) return;
    struct stat info;
    if (fstatat(dirfd(dir), item->d_name, &info, 0) == 0) FillFromStat(info, entry);
}

// Names the entry can hold as the platform's search would give them: a
// backslash separates in every path composed from an entry, so a name
// holding one would be taken for another file (a\b.dll for a/b.dll), and
// a name of 260 characters or more does not fit.
bool IsListableName(const char *name, std::size_t length) {
    return length < kTextArea && std::memchr(name, '\\', length) == nullptr;
}

// Reads on to the next entry whose name matches: true and entry filled, or
// false at the end (or on a read error, which also ends the listing).
bool ReadMatch(Search *search, DirEntry *entry) {
    while (const struct dirent *item = readdir(search->dir)) {
        std::size_t length = std::strlen(item->d_name);
        if (!IsListableName(item->d_name, length) || !MatchesMask(search->mask, item->d_name)) continue;
        std::memset(entry, 0, sizeof *entry);
        std::memcpy(entry->name, item->d_name, length + 1);
        FillAttributes(search->dir, item, entry);
        return true;
    }
    return false;
}

Search *FromHandle(intptr_t handle) {
    return (handle == kNoSearch || handle == 0) ? nullptr : reinterpret_cast<Search *>(handle);
}

Search *OpenSearch(const char *pattern) {
    auto *search = new (std::nothrow) Search{};
    if (search == nullptr) return nullptr;
    char directory[kTextArea];
    if (SplitPattern(pattern, directory, search->mask)) search->dir = opendir(directory);
    if (search->dir == nullptr) {
        delete search;
        return nullptr;
    }
    return search;
}

void Finish(Search *search) {
    closedir(search->dir);
    delete search;
}

}  // namespace

intptr_t FindFirstEntry(const char *pattern, DirEntry *entry) {
    if (pattern == nullptr || entry == nullptr) return kNoSearch;
    Search *search = OpenSearch(pattern);
    if (search == nullptr) return kNoSearch;
    if (!ReadMatch(search, entry)) {
        Finish(search);
        return kNoSearch;
    }
    return reinterpret_cast<intptr_t>(search);
}

int FindNextEntry(intptr_t handle, DirEntry *entry) {
    Search *search = FromHandle(handle);
    if (search == nullptr || entry == nullptr) return -1;
    return ReadMatch(search, entry) ? 0 : -1;
}

void EndSearch(intptr_t handle) {
    Search *search = FromHandle(handle);
    if (search != nullptr) Finish(search);
}

int StrNICmp(const char *a, const char *b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        int left = static_cast<unsigned char>(AsciiLower(a[i]));
        int right = static_cast<unsigned char>(AsciiLower(b[i]));
        if (left != right) return left - right;
        if (left == 0) return 0;
    }
    return 0;
}

// Backslashes separate here as they do in search patterns, so a directory
// written either way is the same directory.
int GetDirIdentity(const char *path, DirIdentity *identity) {
    if (path == nullptr || identity == nullptr) return 0;
    struct stat info;
    try {
        std::string slashed(path);
        ReplaceSeparators(&slashed[0], '\\', '/');
        if (stat(slashed.c_str(), &info) != 0) return 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    identity->device = static_cast<uint64_t>(info.st_dev);
    identity->file = static_cast<uint64_t>(info.st_ino);
    return 1;
}

}  // namespace zqplatform
