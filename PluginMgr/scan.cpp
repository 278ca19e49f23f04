// Start-up: keeps the pool and loads every plugin of a directory tree, depth
// first, files before subdirectories, in the order the file system lists them.
#include <cstdint>
#include <functional>
#include <new>
#include <unordered_set>

#include "fileenum/fileenum.h"
#include "loading.h"
#include "manager_state.h"
#include "messages.h"
#include "pool.h"
#include "probe.h"
#include "scan.h"
#include "settings_listing.h"
#include "zqplatform/dirsearch.h"

namespace {

constexpr int kScanPathArea = 1024;

// The directories this scan has entered, by identity. Each is entered once:
// a tree that leads back into itself through directory links ends, a
// directory reached through two links is loaded once, and a farm of links
// costs as much as the directories it leads to, not as the paths through it.
struct SameDirectory {
    bool operator()(const zqplatform::DirIdentity &a, const zqplatform::DirIdentity &b) const {
        return a.device == b.device && a.file == b.file;
    }
};
struct HashDirectory {
    std::size_t operator()(const zqplatform::DirIdentity &id) const {
        return std::hash<uint64_t>()(id.file ^ (id.device * 0x9E3779B97F4A7C15ull));
    }
};
using EnteredDirectories =
    std::unordered_set<zqplatform::DirIdentity, HashDirectory, SameDirectory, PoolAllocator<zqplatform::DirIdentity>>;

// Whether directory is entered now for the first time. One whose identity
// cannot be learnt is entered (its listing fails anyway); without memory to
// remember it, it is not, so the scan cannot run away.
bool EnterOnce(const char *directory, EnteredDirectories *entered) {
    zqplatform::DirIdentity identity{0, 0};
    if (zqplatform::GetDirIdentity(directory, &identity) == 0) return true;
    try {
        return entered->insert(identity).second;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void ScanDirectory(const char *directory, intptr_t arg1, intptr_t arg2, EnteredDirectories *entered);

// The directory's settings files are listed once, when it holds a plugin
// file, and each load takes from that listing whether its own is there.
void LoadPluginFiles(const char *directory, intptr_t arg1, intptr_t arg2) {
    FileInfo *entry = nullptr;
    FileEnumerator *files = FENUM_OpenFiles(directory, ".dll", &entry);
    if (files == nullptr) return;
    SettingsListing settings(directory);
    do {
        char path[kScanPathArea];
        if (FENUM_GetFullPath(entry, path, kScanPathArea)) {
            SetScanListing(path, &settings);
            LoadPluginFile(path, arg1, arg2);
            SetScanListing(nullptr, nullptr);
        } else {
            ReportError("Error Finding Plugin.");
        }
    } while (FENUM_Next(files, &entry));
    FENUM_Close(files);
}

void ScanSubdirectories(const char *directory, intptr_t arg1, intptr_t arg2, EnteredDirectories *entered) {
    FileInfo *entry = nullptr;
    FileEnumerator *subdirs = FENUM_OpenSubdirs(directory, &entry);
    if (subdirs == nullptr) return;
    do {
        char path[kScanPathArea];
        if (FENUM_GetFullPath(entry, path, kScanPathArea)) ScanDirectory(path, arg1, arg2, entered);
        else ReportError("Error Finding Plugin Subdirectory.");
    } while (FENUM_Next(subdirs, &entry));
    FENUM_Close(subdirs);
}

void ScanDirectory(const char *directory, intptr_t arg1, intptr_t arg2, EnteredDirectories *entered) {
    if (!EnterOnce(directory, entered)) return;
    LoadPluginFiles(directory, arg1, arg2);
    ScanSubdirectories(directory, arg1, arg2, entered);
}

// An empty directory string names no directory: the root it would otherwise
// turn into once a separator is added is never scanned.
void ScanPluginDirectory(const char *directory, intptr_t arg1, intptr_t arg2) {
    if (directory == nullptr || directory[0] == '\0') return;
    EnteredDirectories entered;
    g_manager.scan_running = true;
    ScanDirectory(directory, arg1, arg2, &entered);
    g_manager.scan_running = false;
    EndProbeSession();  // one helper served the whole scan
}

}  // namespace

bool ScanUnderWay() { return g_manager.scan_running; }

extern "C" void PIMGR_Init(MemoryPool pool, const char *directory, intptr_t arg1, intptr_t arg2, intptr_t unused) {
    (void)unused;
    if (!g_manager.startup_pending) return;
    g_manager.startup_pending = false;
    SetLibraryPool(pool);
    ScanPluginDirectory(directory, arg1, arg2);
}
