// The library handle: a self-checking record around one opened library.
#include <cstddef>
#include <cstring>

#include "binding.h"
#include "pool.h"
#include "records.h"
#include "zqplatform/dynlib.h"
#include "zqruntime.h"

static_assert(offsetof(LibraryHandle, tag) == 0, "the tag leads the record");
static_assert(offsetof(LibraryHandle, self) == sizeof(void *), "the self pointer follows the tag");

int DLIB_IsValid(const LibraryHandle *handle) {
    return IsLiveRecord<LibraryHandle>(handle, kTagLibraryHandle) && handle->module != nullptr;
}

// A path too long for the private area is refused rather than cut short, which
// would open another file.
LibraryHandle *DLIB_Open(const char *path) {
    if (path == nullptr) return nullptr;
    char copy[kLibraryPathArea];
    std::size_t length = strnlen(path, kLibraryPathArea);
    if (length >= kLibraryPathArea) return nullptr;
    std::memcpy(copy, path, length + 1);
    FILE_FixSeparator(copy, 1);
    void *module = zqplatform::OpenLibrary(copy);
    if (module == nullptr) return nullptr;
    auto *handle = static_cast<LibraryHandle *>(PoolAllocZ(sizeof(LibraryHandle)));
    if (handle == nullptr) {
        zqplatform::CloseLibrary(module);
        return nullptr;
    }
    MarkRecordLive(handle, kTagLibraryHandle);
    handle->module = module;
    return handle;
}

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
