// Dynamic libraries on POSIX, through dlopen.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <string>

#include "zqplatform/dynlib.h"

namespace {

// A FIFO, socket or device named like a plugin would block or misbehave in
// the open; only regular files (or links to them) are libraries.
bool IsRegularFile(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Without a '/' dlopen would search the system's library path, and another
// library of the same name could be opened in place of the file.
std::string PathNamingAFile(const char *path) {
    std::string named(path);
    if (named.find('/') == std::string::npos) named.insert(0, "./");
    return named;
}

struct link_map *LinkMapOf(void *module) {
    struct link_map *map = nullptr;
    return dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 ? map : nullptr;
}

// The loaded object that holds an address. _dl_find_object answers in
// logarithmic time; dladdr1 walks every loaded library, which made loading N
// plugins cost O(N^2).
struct link_map *OwnerOf(void *address) {
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
    struct dl_find_object found;
    return _dl_find_object(address, &found) == 0 ? found.dlfo_link_map : nullptr;
#else
    Dl_info info;
    struct link_map *owner = nullptr;
    return dladdr1(address, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) != 0 ? owner : nullptr;
#endif
}

// dlsym also finds symbols in the library's dependencies; only the file's own
// definitions are its exports.
bool DefinedBy(void *module, void *address) {
    struct link_map *owner = OwnerOf(address);
    return owner != nullptr && owner == LinkMapOf(module);
}

}  // namespace

void *zqplatform::OpenLibrary(const char *path) {
    if (path == nullptr || path[0] == '\0' || !IsRegularFile(path)) return nullptr;
    try {
        // RTLD_LOCAL: two plugins' identical symbol names never clash.
        return dlopen(PathNamingAFile(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
        return nullptr;
    }
}

void *zqplatform::FindExport(void *module, const char *name) {
    if (module == nullptr || name == nullptr) return nullptr;
    dlerror();
    void *address = dlsym(module, name);
    if (address == nullptr) return nullptr;
    return DefinedBy(module, address) ? address : nullptr;
}

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) dlclose(module);
}
