// Start-up: keeps the pool and loads every plugin of a directory tree, depth
// first, files before subdirectories, in the order the file system lists them.
#include <cstdint>

#include "fileenum/fileenum.h"
#include "loading.h"
#include "messages.h"
#include "pool.h"
#include "zqplatform/dirsearch.h"

namespace {

bool g_startup_pending = true;

constexpr int kScanPathArea = 1024;

// The directories of the current descent, so that a tree which leads back
// into itself through directory links ends.
struct DescentLevel {
    zqplatform::DirIdentity identity;
    const DescentLevel *parent;
};

bool IsOnDescentPath(const DescentLevel *level, const zqplatform::DirIdentity &identity) {
    for (; level != nullptr; level = level->parent) {
        if (level->identity.device == identity.device && level->identity.file == identity.file) return true;
    }
    return false;
}

void ScanDirectory(const char *directory, intptr_t arg1, intptr_t arg2, const DescentLevel *parent);

void LoadPluginFiles(const char *directory, intptr_t arg1, intptr_t arg2) {
    FileInfo *entry = nullptr;
    FileEnumerator *files = FENUM_OpenFiles(directory, ".dll", &entry);
    if (files == nullptr) return;
    do {
        char path[kScanPathArea];
        if (FENUM_GetFullPath(entry, path, kScanPathArea)) LoadPluginFile(path, arg1, arg2);
        else ReportError("Error Finding Plugin.");
    } while (FENUM_Next(files, &entry));
    FENUM_Close(files);
}

void ScanSubdirectories(const char *directory, intptr_t arg1, intptr_t arg2, const DescentLevel *level) {
    FileInfo *entry = nullptr;
    FileEnumerator *subdirs = FENUM_OpenSubdirs(directory, &entry);
    if (subdirs == nullptr) return;
    do {
        char path[kScanPathArea];
        if (FENUM_GetFullPath(entry, path, kScanPathArea)) ScanDirectory(path, arg1, arg2, level);
        else ReportError("Error Finding Plugin Subdirectory.");
    } while (FENUM_Next(subdirs, &entry));
    FENUM_Close(subdirs);
}

void ScanDirectory(const char *directory, intptr_t arg1, intptr_t arg2, const DescentLevel *parent) {
    DescentLevel level{{0, 0}, parent};
    bool known = zqplatform::GetDirIdentity(directory, &level.identity) != 0;
    if (known && IsOnDescentPath(parent, level.identity)) return;
    LoadPluginFiles(directory, arg1, arg2);
    ScanSubdirectories(directory, arg1, arg2, known ? &level : parent);
}

}  // namespace

// An empty directory string names no directory: the root it would otherwise
// turn into once a separator is added is never scanned.
void ScanPluginDirectory(const char *directory, intptr_t arg1, intptr_t arg2) {
    if (directory == nullptr || directory[0] == '\0') return;
    ScanDirectory(directory, arg1, arg2, nullptr);
}

extern "C" void PIMGR_Init(MemoryPool pool, const char *directory, intptr_t arg1, intptr_t arg2, intptr_t unused) {
    (void)unused;
    if (!g_startup_pending) return;
    g_startup_pending = false;
    SetLibraryPool(pool);
    ScanPluginDirectory(directory, arg1, arg2);
}
