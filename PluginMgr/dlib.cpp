/*
 * Opens plugin files through the platform layer and wraps each module in a marked pool record. A
 * caller may run DLIB_CheckFile first and pass its result in DlibKnownFile; DLIB_OpenFile then
 * lets OpenModule choose how much checking is still needed. Both first copy the path into a
 * private area in the loader's separator form. Symbol and module lookups test the handle before
 * use, and DLIB_Close ends the module and its record together.
 */
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dlib.h"
#include "pool.h"
#include "records.h"
#include "zqplatform/dynlib.h"
#include "zqpluginmgr.h"
#include "zqportable/pluginsymbols.h"
#include "zqruntime.h"

static_assert(offsetof(LibraryHandle, tag) == 0, "the tag leads the record");
static_assert(offsetof(LibraryHandle, self) == sizeof(void *), "the self pointer follows the tag");

// The marks alone are not enough: a handle counts as valid only once its module is stored, so
// lookups cannot pass a null module on.
int DLIB_IsValid(const LibraryHandle *handle) {
    return IsLiveRecord<LibraryHandle>(handle, kTagLibraryHandle) && handle->module != nullptr;
}

namespace {

// Writes only the reason text, cut to its area; the flags in failure keep the values they had. The
// nullptr result lets DLIB_OpenFile refuse in one statement.
LibraryHandle *Refuse(const char *reason, zqplatform::OpenFailure *failure) {
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason);
    return nullptr;
}

// The path in the loader's separator form, in copy; false when too long.
bool LoaderPath(const char *path, char (&copy)[kLibraryPathArea]) {
    // The bound stops the scan at the area's size. A path of 259 characters fits with its
    // terminator; at 260 the result equals the area and the path is refused.
    std::size_t length = strnlen(path, kLibraryPathArea);
    if (length >= kLibraryPathArea) return false;
    std::memcpy(copy, path, length + 1);
    FILE_FixSeparator(copy, 1);
    return true;
}

// The module for a file the pipeline checked before: mapped, or the failure
// the check found replayed.
void *OpenChecked(const char *path, const DlibCheckedFile &checked, const zqplatform::TrustedFile *trusted,
                  zqplatform::OpenFailure *failure) {
    // The path given here goes with trusted, so a file that passed is mapped through the same
    // opened file that was checked.
    if (checked.passed) return zqplatform::MapCheckedLibrary(path, trusted, failure);
    *failure = checked.failure;
    return nullptr;
}

// The order matters: a pre-check result decides first, even when the journal also knows the file.
// The journal's shorter route is taken only without a trusted file; everything else gets the full
// check against the plugin names.
void *OpenModule(const char *path, const DlibKnownFile &known, zqplatform::OpenFailure *failure) {
    if (known.checked != nullptr) return OpenChecked(path, *known.checked, known.trusted, failure);
    if (known.journal_known && known.trusted == nullptr) return zqplatform::OpenKnownLibrary(path, failure);
    return zqplatform::OpenLibrary(path, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount, known.trusted,
                                   failure);
}

}  // namespace

void DLIB_CheckFile(const char *path, const zqplatform::TrustedFile *trusted, DlibCheckedFile *checked,
                    const zqplatform::IdentityGate *gate) {
    // Both flags are cleared before the path is tested, so a caller can read them even after the
    // early return below.
    checked->identity.read = false;
    checked->identity.refused_on_identity = false;
    checked->failure = {false, false, ""};
    char copy[kLibraryPathArea];
    if (path == nullptr || !LoaderPath(path, copy)) {
        checked->passed = false;
        std::snprintf(checked->failure.reason, sizeof checked->failure.reason, "%s",
                      path == nullptr ? "no path" : "path too long");
        return;
    }
    checked->passed = zqplatform::CheckLibraryFile(copy, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount,
                                                   trusted, &checked->failure, &checked->identity, gate);
}

// A path too long for the private area is refused rather than cut short, which
// would open another file.
LibraryHandle *DLIB_OpenFile(const char *path, const DlibKnownFile &known, zqplatform::OpenFailure *failure) {
    *failure = {false, false, ""};
    if (path == nullptr) return Refuse("no path", failure);
    char copy[kLibraryPathArea];
    if (!LoaderPath(path, copy)) return Refuse("path too long", failure);
    void *module = OpenModule(copy, known, failure);
    if (module == nullptr) return nullptr;
    auto *handle = static_cast<LibraryHandle *>(PoolAllocZ(sizeof(LibraryHandle)));
    if (handle == nullptr) {
        // No handle exists to carry the module, so it must be closed here or it would stay loaded
        // with no owner.
        zqplatform::CloseLibrary(module);
        return Refuse("out of memory", failure);
    }
    MarkRecordLive(handle, kTagLibraryHandle);
    handle->module = module;
    return handle;
}

LibraryHandle *DLIB_Open(const char *path) {
    zqplatform::OpenFailure failure;
    return DLIB_OpenFile(path, DlibKnownFile{}, &failure);
}

void *DLIB_GetSymbol(LibraryHandle *handle, const char *name) {
    if (!DLIB_IsValid(handle)) return nullptr;
    return zqplatform::FindExport(handle->module, name);
}

void *DLIB_GetModule(LibraryHandle *handle) { return DLIB_IsValid(handle) ? handle->module : nullptr; }

void DLIB_Close(LibraryHandle *handle) {
    if (!DLIB_IsValid(handle)) return;
    // The module is closed while the record still holds it; the record is then marked dead before
    // its block goes back to the pool.
    zqplatform::CloseLibrary(handle->module);
    MarkRecordDead(handle);
    PoolFree(handle);
}
