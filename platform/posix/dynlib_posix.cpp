// Dynamic libraries on POSIX, through dlopen.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "filesource_posix.h"
#include "zqplatform/dynlib.h"
#include "zqportable/exportreader.h"

namespace {

void SetReason(zqplatform::OpenFailure *failure, const char *reason) {
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason != nullptr ? reason : "unknown error");
}

// Only a whole regular file (or a link to one) is a library: a FIFO, socket
// or device named like a plugin would block or misbehave in the open, and a
// file cut short would crash it. In the same open, a file whose export table
// defines none of the names is passed over without being mapped: no
// constructor of a library that is no plugin ever runs.
// identity (may be nullptr): read from the same bytes when the file passes.
bool IsCandidateDescriptor(int fd, const char *const names[], int count, zqplatform::OpenFailure *failure,
                           zqplatform::CandidateIdentity *identity = nullptr,
                           const zqplatform::IdentityGate *gate = nullptr) {
    struct stat info;
    const char *refusal = nullptr;
    if (fstat(fd, &info) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        refusal = "not a regular file";
    } else {
        zqplatform::FdFileSource file(zqplatform::ReadFromFd{fd}, static_cast<uint64_t>(info.st_size));
        if (identity != nullptr && zqplatform::RefusedOnIdentity(file, names, gate, identity)) {
            SetReason(failure, "refused on its identity");
            return false;
        }
        zqplatform::ExportVerdict verdict = zqplatform::ReadElfExports(file, names, count);
        if (verdict.damage != nullptr) refusal = verdict.damage;
        failure->refused_by_reader = verdict.damage != nullptr;
        if (verdict.status == zqplatform::ExportStatus::kDefinesNone) {
            failure->none_of_the_names = true;
            refusal = "defines none of the names";
        }
        if (identity != nullptr && refusal == nullptr && gate == nullptr)
            identity->read = zqplatform::ReadImageIdentity(file, names, &identity->image);
    }
    if (refusal != nullptr) SetReason(failure, refusal);
    return refusal == nullptr;
}

bool IsCandidateFile(const char *path, const char *const names[], int count, zqplatform::OpenFailure *failure,
                     zqplatform::CandidateIdentity *identity = nullptr,
                     const zqplatform::IdentityGate *gate = nullptr) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        SetReason(failure, std::strerror(errno));
        return false;
    }
    bool candidate = IsCandidateDescriptor(fd, names, count, failure, identity, gate);
    close(fd);
    return candidate;
}

// Without a '/' dlopen would search the system's library path, and another
// library of the same name could be opened in place of the file. No
// allocation: nothing here may throw.
bool PathNamingAFile(const char *path, char *named, std::size_t capacity) {
    const std::size_t prefix = std::strchr(path, '/') == nullptr ? 2 : 0;
    const std::size_t length = std::strlen(path);
    if (prefix + length >= capacity) return false;
    std::memcpy(named, "./", prefix);
    std::memcpy(named + prefix, path, length + 1);
    return true;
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

// The library's readable loadable segment holding address: its end, or
// nullptr. The segments come from the loader's own record of the file.
const char *ReadableSegmentEnd(void *module, const void *address) {
    struct link_map *map = LinkMapOf(module);
    const ElfW(Phdr) *segments = nullptr;
    int count = map != nullptr ? dlinfo(module, RTLD_DI_PHDR, &segments) : 0;
    const auto wanted = reinterpret_cast<uintptr_t>(address);
    for (int index = 0; index < count; ++index) {
        const ElfW(Phdr) &segment = segments[index];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0) continue;
        const uintptr_t start = map->l_addr + segment.p_vaddr;
        if (wanted >= start && wanted - start < segment.p_memsz)
            return reinterpret_cast<const char *>(start + segment.p_memsz);
    }
    return nullptr;
}

// The descriptor the trusted-files policy opened the file with.
int DescriptorOf(const zqplatform::TrustedFile &trusted) { return static_cast<int>(trusted.file); }

}  // namespace

// No catch around dlopen: an exception thrown by a library's constructor is a
// crash of that library, like a segfault. Catching it here would skip the
// loader's own clean-up and leave its lock held, so that the next dlopen of
// any thread waits forever.
void *zqplatform::OpenLibrary(const char *path, const char *const names[], int count, const TrustedFile *trusted,
                              OpenFailure *failure) {
    failure->none_of_the_names = false;
    failure->refused_by_reader = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return nullptr;
    }
    if (trusted != nullptr) {
        if (!IsCandidateDescriptor(DescriptorOf(*trusted), names, count, failure)) return nullptr;
        void *module = dlopen(trusted->resolved_path, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) SetReason(failure, dlerror());
        return module;
    }
    char named[PATH_MAX + 3];
    if (!PathNamingAFile(path, named, sizeof named)) {
        SetReason(failure, std::strerror(ENAMETOOLONG));
        return nullptr;
    }
    if (!IsCandidateFile(named, names, count, failure)) return nullptr;
    // RTLD_LOCAL: two plugins' identical symbol names never clash.
    void *module = dlopen(named, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) SetReason(failure, dlerror());
    return module;
}

bool zqplatform::CheckLibraryFile(const char *path, const char *const names[], int count, const TrustedFile *trusted,
                                  OpenFailure *failure, CandidateIdentity *identity, const IdentityGate *gate) {
    failure->none_of_the_names = false;
    failure->refused_by_reader = false;
    identity->read = false;
    identity->refused_on_identity = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return false;
    }
    if (trusted != nullptr) return IsCandidateDescriptor(DescriptorOf(*trusted), names, count, failure, identity, gate);
    char named[PATH_MAX + 3];
    if (!PathNamingAFile(path, named, sizeof named)) {
        SetReason(failure, std::strerror(ENAMETOOLONG));
        return false;
    }
    return IsCandidateFile(named, names, count, failure, identity, gate);
}

void *zqplatform::MapCheckedLibrary(const char *path, const TrustedFile *trusted, OpenFailure *failure) {
    if (trusted == nullptr) return OpenKnownLibrary(path, failure);
    void *module = dlopen(trusted->resolved_path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) SetReason(failure, dlerror());
    return module;
}

void *zqplatform::OpenKnownLibrary(const char *path, OpenFailure *failure) {
    failure->none_of_the_names = false;
    failure->refused_by_reader = false;
    char named[PATH_MAX + 3];
    if (path == nullptr || path[0] == '\0' || !PathNamingAFile(path, named, sizeof named)) {
        SetReason(failure, path == nullptr || path[0] == '\0' ? "empty path" : std::strerror(ENAMETOOLONG));
        return nullptr;
    }
    void *module = dlopen(named, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) SetReason(failure, dlerror());
    return module;
}

void *zqplatform::FindExport(void *module, const char *name) {
    if (module == nullptr || name == nullptr) return nullptr;
    dlerror();
    void *address = dlsym(module, name);
    if (address == nullptr) return nullptr;
    return DefinedBy(module, address) ? address : nullptr;
}

bool zqplatform::IsLibraryData(void *module, const void *address, std::size_t length) {
    const char *end = module != nullptr ? ReadableSegmentEnd(module, address) : nullptr;
    return end != nullptr && length <= static_cast<std::size_t>(end - static_cast<const char *>(address));
}

bool zqplatform::IsLibraryString(void *module, const char *text) {
    const char *end = module != nullptr ? ReadableSegmentEnd(module, text) : nullptr;
    return end != nullptr && std::memchr(text, '\0', static_cast<std::size_t>(end - text)) != nullptr;
}

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) dlclose(module);
}

// The address stays in the loader's tables only while its library is mapped
// (for a NODELETE library, or one another library needs, after its unload
// too). A library mapped at the same place since would count as well; this
// process maps none between an unload and the question, and asking the
// loader about the file instead would open and read it.
bool zqplatform::IsLibraryMapped(const void *address) {
    return address != nullptr && OwnerOf(const_cast<void *>(address)) != nullptr;
}
