/*
 * Walks one directory through the platform's search and hands out the entries a filter accepts.
 * Each open builds an enumerator, composes a search pattern and passes both to StartListing, which
 * begins the search and uses FENUM_Next to reach the first accepted entry. Every step overwrites
 * the single FileInfo inside the enumerator, and the path and name getters read from it, so text
 * must be fetched before the next step. Patterns go to the platform with backslashes, while text
 * handed out has forward slashes.
 */
#include "fileenum/fileenum.h"

#include <cstdio>
#include <cstring>

#include "pool.h"

namespace {

constexpr char kBackslash = '\\';
constexpr char kSlash = '/';
constexpr int kToSlashes = 1;
constexpr int kToBackslashes = 0;

bool IsLiveEnumerator(const FileEnumerator *enumerator) {
    return IsLiveRecord<FileEnumerator>(enumerator, kTagFileEnumerator);
}

bool IsLiveInfo(const FileInfo *info) { return IsLiveRecord<FileInfo>(info, kTagFileInfo); }

// Copies only the characters; the terminator is the extra last byte, which relies on PoolAllocZ
// returning zeroed memory. The caller owns the result and must test it for null.
char *PoolCopy(const char *text) {
    std::size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(PoolAllocZ(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

// A null slot is tolerated here; the open then fails later, when FENUM_Next refuses it and
// StartListing releases the enumerator.
void ClearSlot(FileInfo **slot) {
    if (slot != nullptr) *slot = nullptr;
}

// ---- filters ----

int ExtensionFilter(const FileEnumerator *enumerator, int32_t argument) {
    const zqplatform::DirEntry &entry = enumerator->info.entry;
    // A directory named like a plugin, such as old.dll, matches the search pattern too and is
    // dropped here.
    if ((entry.attrib & zqplatform::kAttribSubdir) != 0) return 0;
    const char *dot = std::strrchr(entry.name, '.');
    if (dot == nullptr) return 0;
    // Only the text from the last '.' counts, so a.dll.bak and a.dllx fail.
    std::size_t length = static_cast<std::size_t>(argument);
    if (std::strlen(dot) != length) return 0;
    // Example: for ".dll" the argument is 4, and zip.DLL passes because ".DLL" has 4 characters
    // and case is ignored. An extension with a second dot, such as ".tar.gz", matches nothing, as
    // only ".gz" is compared.
    return zqplatform::StrNICmp(dot, enumerator->extension, length) == 0;
}

// The two dot entries are dropped because a caller that descends into the results would otherwise
// revisit the same directory or climb to its parent.
int SubdirFilter(const FileEnumerator *enumerator, int32_t) {
    const zqplatform::DirEntry &entry = enumerator->info.entry;
    if ((entry.attrib & zqplatform::kAttribSubdir) == 0) return 0;
    return std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0;
}

// Pattern listings leave the choice wholly to the platform's wildcard match, which is why the dot
// entries stay in.
int AcceptAllFilter(const FileEnumerator *, int32_t) { return 1; }

// ---- making and releasing ----

FileEnumerator *MakeEnumerator(EntryFilter filter, int32_t argument) {
    auto *enumerator = static_cast<FileEnumerator *>(PoolAllocZ(sizeof(FileEnumerator)));
    if (enumerator == nullptr) return nullptr;
    MarkRecordLive(enumerator, kTagFileEnumerator);
    // The embedded info carries its own marks because the getters receive only a FileInfo pointer
    // and must check it without its enumerator.
    MarkRecordLive(&enumerator->info, kTagFileInfo);
    enumerator->info.owner = enumerator;
    enumerator->filter = filter;
    enumerator->filter_argument = argument;
    // Must be set before any failure path can run: ReleaseEnumerator ends whatever search this
    // field names, and none has begun yet.
    enumerator->search_handle = zqplatform::kNoSearch;
    return enumerator;
}

// Also used on half-built enumerators, whose extension or base_directory may still be null. The
// caller must have made sure that the enumerator is live.
void ReleaseEnumerator(FileEnumerator *enumerator) {
    if (enumerator->search_handle != zqplatform::kNoSearch) {
        zqplatform::EndSearch(enumerator->search_handle);
        enumerator->search_handle = zqplatform::kNoSearch;
    }
    // Dead marks first, so a stale pointer fails the self check.
    MarkRecordDead(enumerator);
    MarkRecordDead(&enumerator->info);
    PoolFree(enumerator->extension);
    PoolFree(enumerator->base_directory);
    PoolFree(enumerator);
}

// The directory less one trailing backslash (a trailing '/' stays); the
// caller's separators are kept. "" stays "" and still counts as present.
bool StoreBaseDirectory(FileEnumerator *enumerator, const char *directory) {
    char *copy = PoolCopy(directory);
    if (copy == nullptr) return false;
    std::size_t length = std::strlen(copy);
    // ComposeFullPath adds its own separator, so "plugins\" is kept as "plugins" to avoid a
    // doubled one. Only one is removed.
    if (length > 0 && copy[length - 1] == kBackslash) copy[length - 1] = '\0';
    enumerator->base_directory = copy;
    return true;
}

// No directory counts as success and leaves base_directory null, which ComposeFullPath takes as a
// request for bare names.
bool StoreDirectoryIfGiven(FileEnumerator *enumerator, const char *directory) {
    return directory == nullptr || StoreBaseDirectory(enumerator, directory);
}

// ---- search patterns ----

// snprintf's result says whether the whole text went into the area.
bool Fits(int written, std::size_t area) { return written >= 0 && static_cast<std::size_t>(written) < area; }

// Composes "<directory>\<mask>" (just "<mask>" without a directory, which the
// platform takes as the current directory) in backslash form. False when it
// does not fit: a cut pattern would search another place.
bool ComposePattern(char (&pattern)[kSearchPatternArea], const char *directory, const char *mask) {
    int written = 0;
    if (directory != nullptr) {
        // An empty directory gives "\*.dll" for the mask "*.dll", which names the root, unlike a
        // null directory, which gives the mask alone.
        written = std::snprintf(pattern, sizeof pattern, "%s%c%s", directory, kBackslash, mask);
    } else {
        written = std::snprintf(pattern, sizeof pattern, "%s", mask);
    }
    if (!Fits(written, sizeof pattern)) return false;
    ConvertSeparators(pattern, kToBackslashes);
    return true;
}

// "*" followed by the extension.
bool ComposeFilesPattern(char (&pattern)[kSearchPatternArea], const char *directory, const char *extension) {
    char mask[kSearchPatternArea];
    // The mask is checked by itself first, since a cut one would select other files even if the
    // final pattern fitted.
    if (!Fits(std::snprintf(mask, sizeof mask, "%c%s", '*', extension), sizeof mask)) return false;
    return ComposePattern(pattern, directory, mask);
}

// Starts the search and moves to the first accepted entry; on failure the
// enumerator is released and nullptr returned.
FileEnumerator *StartListing(FileEnumerator *enumerator, const char *pattern, FileInfo **slot) {
    enumerator->search_handle = zqplatform::FindFirstEntry(pattern, &enumerator->info.entry);
    // The search start has already filled in the first entry, so it must go through the filter
    // before the search moves on; without this flag it would be skipped.
    enumerator->first_entry = 1;
    // A directory with no accepted entry ends here as well, so a returned enumerator always has a
    // current entry.
    if (enumerator->search_handle == zqplatform::kNoSearch || FENUM_Next(enumerator, slot) == 0) {
        ReleaseEnumerator(enumerator);
        return nullptr;
    }
    return enumerator;
}

// Hands over the entry left by the search start once, then asks the platform for more;
// FindNextEntry returns 0 when it has found one.
bool ReadNextEntry(FileEnumerator *enumerator) {
    if (enumerator->first_entry != 0) {
        enumerator->first_entry = 0;
        return true;
    }
    return zqplatform::FindNextEntry(enumerator->search_handle, &enumerator->info.entry) == 0;
}

// The pattern listing once its mask has been copied.
FileEnumerator *OpenMaskListing(const char *directory, const char *mask, FileInfo **slot) {
    FileEnumerator *enumerator = MakeEnumerator(AcceptAllFilter, 0);
    if (enumerator == nullptr) return nullptr;
    char search[kSearchPatternArea];
    if (!StoreBaseDirectory(enumerator, directory) || !ComposePattern(search, directory, mask)) {
        ReleaseEnumerator(enumerator);
        return nullptr;
    }
    return StartListing(enumerator, search, slot);
}

// ---- handing text out ----

// Checks shared by FENUM_GetFullPath and FENUM_GetName.
bool CanHandOut(const FileInfo *info, const char *area, int size) {
    // The info's own marks are tested before its owner is followed, because a stale info could
    // hold an owner pointer that no longer leads anywhere.
    if (!IsLiveInfo(info) || area == nullptr || size < 1) return false;
    return info->owner != nullptr && info->owner->search_handle != zqplatform::kNoSearch;
}

// Copies at most size - 1 characters and terminates, in '/' form.
void CopyOut(const char *text, char *area, int size) {
    std::size_t count = std::strlen(text);
    std::size_t room = static_cast<std::size_t>(size) - 1;
    // Example: "plugin.so" with a size of 5 has room for 4, so the area receives "plug" and the
    // terminator.
    if (count > room) count = room;
    std::memcpy(area, text, count);
    area[count] = '\0';
    ConvertSeparators(area, kToSlashes);
}

// Copies, not a format: a scan composes one path for every file it loads.
bool ComposeFullPath(char (&path)[kFullPathArea], const FileInfo *info) {
    const char *base = info->owner->base_directory;
    // The length includes the separator: base "plugins" counts 8 and name "a.so" 4, so the
    // terminator lands at index 12. A null base adds nothing, and an empty one counts 1 and gives
    // "\a.so".
    const std::size_t base_length = base != nullptr ? std::strlen(base) + 1 : 0;
    const std::size_t name_length = std::strlen(info->entry.name);
    // The sum leaves out the terminator, so a sum equal to the area is already too long.
    if (base_length + name_length >= sizeof path) return false;
    if (base != nullptr) {
        std::memcpy(path, base, base_length - 1);
        path[base_length - 1] = kBackslash;
    }
    std::memcpy(path + base_length, info->entry.name, name_length + 1);
    return true;
}

}  // namespace

FileEnumerator *FENUM_OpenFiles(const char *directory, const char *extension, FileInfo **slot) {
    ClearSlot(slot);
    if (extension == nullptr) return nullptr;
    std::size_t length = std::strlen(extension);
    // Besides refusing patterns that could not fit, this bound keeps the length well within the
    // int32_t cast below.
    if (length >= kSearchPatternArea) return nullptr;
    FileEnumerator *enumerator = MakeEnumerator(ExtensionFilter, static_cast<int32_t>(length));
    if (enumerator == nullptr) return nullptr;
    char pattern[kSearchPatternArea];
    // The filter compares against the extension on every later step, so the enumerator needs a
    // copy that outlives the caller's string.
    enumerator->extension = PoolCopy(extension);
    if (enumerator->extension == nullptr || !StoreDirectoryIfGiven(enumerator, directory) ||
        !ComposeFilesPattern(pattern, directory, extension)) {
        ReleaseEnumerator(enumerator);
        return nullptr;
    }
    return StartListing(enumerator, pattern, slot);
}

FileEnumerator *FENUM_OpenSubdirs(const char *directory, FileInfo **slot) {
    ClearSlot(slot);
    FileEnumerator *enumerator = MakeEnumerator(SubdirFilter, 0);
    if (enumerator == nullptr) return nullptr;
    char pattern[kSearchPatternArea];
    // The platform is asked for everything, since a wildcard cannot select by entry kind;
    // SubdirFilter does the choosing.
    if (!StoreDirectoryIfGiven(enumerator, directory) || !ComposePattern(pattern, directory, "*")) {
        ReleaseEnumerator(enumerator);
        return nullptr;
    }
    return StartListing(enumerator, pattern, slot);
}

FileEnumerator *FENUM_OpenPattern(const char *directory, const char *pattern, FileInfo **slot) {
    if (directory == nullptr) return nullptr;
    ClearSlot(slot);
    char *mask = PoolCopy(pattern != nullptr ? pattern : "*");
    if (mask == nullptr) return nullptr;
    FileEnumerator *enumerator = OpenMaskListing(directory, mask, slot);
    // The mask is needed only to start the search and no filter reads it later, so it is freed
    // whether or not the listing opened.
    PoolFree(mask);
    return enumerator;
}

int FENUM_Next(FileEnumerator *enumerator, FileInfo **slot) {
    if (!IsLiveEnumerator(enumerator) || slot == nullptr) return 0;
    *slot = nullptr;
    if (enumerator->search_handle == zqplatform::kNoSearch) return 0;
    // Rejected entries are passed over within one call. With a.dll, b.txt and c.dll in that order
    // and ".dll" wanted, the open yields a.dll, and the next call reads b.txt, drops it and
    // returns c.dll.
    while (ReadNextEntry(enumerator)) {
        if (enumerator->filter(enumerator, enumerator->filter_argument) != 0) {
            *slot = &enumerator->info;
            return 1;
        }
    }
    // The search stays open at the end of the listing; FENUM_Close is still needed to end it and
    // free the enumerator.
    return 0;
}

void FENUM_Close(FileEnumerator *enumerator) {
    if (IsLiveEnumerator(enumerator)) ReleaseEnumerator(enumerator);
}

int FENUM_GetFullPath(FileInfo *info, char *area, int size) {
    if (!CanHandOut(info, area, size)) return 0;
    char path[kFullPathArea];
    // The path is composed whole in its own area first, so only a path beyond that area fails; a
    // small caller area merely gets a cut copy.
    if (!ComposeFullPath(path, info)) {
        area[0] = '\0';
        return 0;
    }
    CopyOut(path, area, size);
    return 1;
}

int FENUM_GetName(FileInfo *info, char *area, int size) {
    if (!CanHandOut(info, area, size)) return 0;
    CopyOut(info->entry.name, area, size);
    return 1;
}

void ConvertSeparators(char *text, int mode) {
    if (text == nullptr) return;
    char from = mode == kToSlashes ? kBackslash : kSlash;
    char to = mode == kToSlashes ? kSlash : kBackslash;
    // Each replacement is one character for another, so the length never changes and callers may
    // convert after they have cut or measured the text.
    for (char *at = text; *at != '\0'; ++at) {
        if (*at == from) *at = to;
    }
}
