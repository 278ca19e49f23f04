#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dlib.h"
#include "manager_state.h"
#include "policy.h"
#include "pool.h"
#include "records.h"
#include "zqplatform/dynlib.h"
#include "zqpluginmgr.h"
#include "zqportable/pluginsymbols.h"
#include "zqruntime.h"

static_assert(offsetof(LibraryHandle, tag) == 0, "the tag leads the record");
static_assert(offsetof(LibraryHandle, self) == sizeof(void *), "the self pointer follows the tag");

int DLIB_IsValid(const LibraryHandle *handle) {
    return IsLiveRecord<LibraryHandle>(handle, kTagLibraryHandle) && handle->module != nullptr;
}

namespace {

LibraryHandle *Refuse(const char *reason) {
    zqplatform::OpenFailure &failure = g_manager.open_failure;
    std::snprintf(failure.reason, sizeof failure.reason, "%s", reason);
    return nullptr;
}

void ResetOpenFailure() {
    g_manager.open_failure.none_of_the_names = false;
    g_manager.open_failure.refused_by_reader = false;
    g_manager.open_failure.reason[0] = '\0';
}

// The path in the loader's separator form, in copy; false when too long.
bool LoaderPath(const char *path, char (&copy)[kLibraryPathArea]) {
    std::size_t length = strnlen(path, kLibraryPathArea);
    if (length >= kLibraryPathArea) return false;
    std::memcpy(copy, path, length + 1);
    FILE_FixSeparator(copy, 1);
    return true;
}

// The module for a file the pipeline checked before: mapped, or the failure
// the check found replayed.
void *OpenChecked(const char *path, const DlibCheckedFile &checked, const zqplatform::TrustedFile *trusted) {
    if (checked.passed) return zqplatform::MapCheckedLibrary(path, trusted, &g_manager.open_failure);
    g_manager.open_failure = checked.failure;
    return nullptr;
}

}  // namespace

void DLIB_CheckFile(const char *path, DlibCheckedFile *checked) {
    checked->identity.read = false;
    checked->failure = {false, false, ""};
    char copy[kLibraryPathArea];
    if (path == nullptr || !LoaderPath(path, copy)) {
        checked->passed = false;
        std::snprintf(checked->failure.reason, sizeof checked->failure.reason, "%s",
                      path == nullptr ? "no path" : "path too long");
        return;
    }
    checked->passed = zqplatform::CheckLibraryFile(copy, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount,
                                                   PolicyOpenedFile(copy), &checked->failure, &checked->identity);
}

void DLIB_UseCheckedFile(const DlibCheckedFile *checked) { g_manager.open_checked = checked; }

// A path too long for the private area is refused rather than cut short, which
// would open another file.
LibraryHandle *DLIB_Open(const char *path) {
    // A file the crash journal knows as a clean plugin skips the export-table read.
    bool known = g_manager.open_known;
    const DlibCheckedFile *checked = g_manager.open_checked;
    g_manager.open_known = false;
    g_manager.open_checked = nullptr;
    ResetOpenFailure();
    if (path == nullptr) return Refuse("no path");
    char copy[kLibraryPathArea];
    if (!LoaderPath(path, copy)) return Refuse("path too long");
    // The file the load policy opened and checked, when it did, is read
    // through that descriptor, never opened again by name.
    const zqplatform::TrustedFile *trusted = PolicyOpenedFile(copy);
    void *module = nullptr;
    if (checked != nullptr) module = OpenChecked(copy, *checked, trusted);
    else if (known && trusted == nullptr) module = zqplatform::OpenKnownLibrary(copy, &g_manager.open_failure);
    else
        module = zqplatform::OpenLibrary(copy, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount, trusted,
                                         &g_manager.open_failure);
    PolicyReleaseFile();
    if (module == nullptr) return nullptr;
    auto *handle = static_cast<LibraryHandle *>(PoolAllocZ(sizeof(LibraryHandle)));
    if (handle == nullptr) {
        zqplatform::CloseLibrary(module);
        return Refuse("out of memory");
    }
    MarkRecordLive(handle, kTagLibraryHandle);
    handle->module = module;
    return handle;
}

const char *DLIB_OpenFailureReason() { return g_manager.open_failure.reason; }

int DLIB_OpenFoundNoPluginNames() { return g_manager.open_failure.none_of_the_names ? 1 : 0; }

int DLIB_OpenRefusedByReader() { return g_manager.open_failure.refused_by_reader ? 1 : 0; }

void *DLIB_GetSymbol(LibraryHandle *handle, const char *name) {
    if (!DLIB_IsValid(handle)) return nullptr;
    return zqplatform::FindExport(handle->module, name);
}

void *DLIB_GetModule(LibraryHandle *handle) { return DLIB_IsValid(handle) ? handle->module : nullptr; }

void DLIB_Close(LibraryHandle *handle) {
    if (!DLIB_IsValid(handle)) return;
    zqplatform::CloseLibrary(handle->module);
    MarkRecordDead(handle);
    PoolFree(handle);
}
