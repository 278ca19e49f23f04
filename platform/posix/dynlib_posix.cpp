// Dynamic libraries on POSIX, through dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "zqplatform/dynlib.h"

namespace {

bool ReadExactly(int fd, void *into, std::size_t size, off_t at) {
    return pread(fd, into, size, at) == static_cast<ssize_t>(size);
}

bool IsOurElfClass(const ElfW(Ehdr) &header) {
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           header.e_ident[EI_DATA] == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB);
}

// Whether the file holds every byte that its loadable segments map. The
// loader maps segments without checking the file's size, and the first touch
// of a page past the end of a file cut short kills the process with SIGBUS.
// A file that is no ELF file of our kind is left to dlopen, which refuses it.
bool HoldsItsSegments(int fd, off_t size) {
    ElfW(Ehdr) header;
    if (!ReadExactly(fd, &header, sizeof header, 0) || !IsOurElfClass(header)) return true;
    if (header.e_phentsize != sizeof(ElfW(Phdr))) return false;
    const auto file_size = static_cast<uint64_t>(size);
    const uint64_t table_size = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (header.e_phoff > file_size || table_size > file_size - header.e_phoff) return false;
    // Read in blocks on the stack: nothing here may allocate (and so throw).
    ElfW(Phdr) block[16];
    for (unsigned first = 0; first < header.e_phnum; first += 16) {
        unsigned count = std::min<unsigned>(16, header.e_phnum - first);
        off_t at = static_cast<off_t>(header.e_phoff + uint64_t{first} * sizeof(ElfW(Phdr)));
        if (!ReadExactly(fd, block, count * sizeof(ElfW(Phdr)), at)) return false;
        for (unsigned index = 0; index < count; ++index) {
            const ElfW(Phdr) &segment = block[index];
            if (segment.p_type != PT_LOAD) continue;
            if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) return false;
        }
    }
    return true;
}

void SetReason(zqplatform::OpenFailure *failure, const char *reason) {
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason != nullptr ? reason : "unknown error");
}

// Only a whole regular file (or a link to one) is a library: a FIFO, socket
// or device named like a plugin would block or misbehave in the open, and a
// file cut short would crash it.
bool IsWholeLibraryFile(const char *path, zqplatform::OpenFailure *failure) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        SetReason(failure, std::strerror(errno));
        return false;
    }
    struct stat info;
    const char *refusal = nullptr;
    if (fstat(fd, &info) != 0) refusal = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) refusal = "not a regular file";
    else if (!HoldsItsSegments(fd, info.st_size)) refusal = "file shorter than its loadable segments";
    close(fd);
    if (refusal != nullptr) SetReason(failure, refusal);
    return refusal == nullptr;
}

// Without a '/' dlopen would search the system's library path, and another
// library of the same name could be opened in place of the file. No
// allocation: nothing here may throw.
bool PathNamingAFile(const char *path, char *named, std::size_t capacity) {
    const char *prefix = std::strchr(path, '/') == nullptr ? "./" : "";
    int length = std::snprintf(named, capacity, "%s%s", prefix, path);
    return length >= 0 && static_cast<std::size_t>(length) < capacity;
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

// No catch around dlopen: an exception thrown by a library's constructor is a
// crash of that library, like a segfault. Catching it here would skip the
// loader's own clean-up and leave its lock held, so that the next dlopen of
// any thread waits forever.
void *zqplatform::OpenLibrary(const char *path, OpenFailure *failure) {
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return nullptr;
    }
    char named[PATH_MAX + 3];
    if (!PathNamingAFile(path, named, sizeof named)) {
        SetReason(failure, std::strerror(ENAMETOOLONG));
        return nullptr;
    }
    if (!IsWholeLibraryFile(named, failure)) return nullptr;
    // RTLD_LOCAL: two plugins' identical symbol names never clash.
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

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) dlclose(module);
}
