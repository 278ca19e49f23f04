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

#include "zqplatform/blockreader.h"
#include "zqplatform/dynlib.h"

namespace {

// pread of the candidate, for the block reader: bytes read, 0 on failure.
struct ReadFromFd {
    int fd;
    std::size_t operator()(uint64_t at, void *into, std::size_t length) const {
        ssize_t got = pread(fd, into, length, static_cast<off_t>(at));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
};
using FileReader = zqplatform::BlockReader<ReadFromFd>;

bool IsOurElfClass(const ElfW(Ehdr) & header) {
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) &&
           header.e_ident[EI_DATA] == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB);
}

// What the pre-check makes of a file before the loader sees it.
enum class PreCheck {
    kToLoader,     // not an ELF file of our kind, or not readable as one: the loader decides
    kTruncated,    // shorter than its loadable segments
    kDamagedHash,  // a symbol hash table the loader would loop in or read past
    kNoneOfNames,  // defines none of the names
    kSomeOfNames,  // defines at least one
};

constexpr unsigned kMostLoadSegments = 16;

// The parts of an ELF file the export look-up needs.
struct ElfLayout {
    ElfW(Phdr) loads[kMostLoadSegments];
    unsigned load_count = 0;
    uint64_t dynamic_offset = 0, dynamic_size = 0;
    bool has_dynamic = false;
};

// Walks the program headers: the loadable segments (each must lie wholly in
// the file; the loader maps segments without checking the file's size, and
// the first touch of a page past the end of a file cut short kills the
// process with SIGBUS) and the dynamic segment. Every header is checked;
// only the first kMostLoadSegments loadable ones are kept for look-ups.
PreCheck ReadLayout(const FileReader &file, const ElfW(Ehdr) & header, ElfLayout *layout) {
    if (header.e_phentsize != sizeof(ElfW(Phdr))) return PreCheck::kTruncated;
    const uint64_t size = file.Size();
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ElfW(Phdr) segment;
        if (!file.Read(header.e_phoff + uint64_t{index} * sizeof segment, &segment, sizeof segment))
            return PreCheck::kTruncated;
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            if (segment.p_type == PT_LOAD) return PreCheck::kTruncated;
            continue;
        }
        if (segment.p_type == PT_DYNAMIC) {
            layout->dynamic_offset = segment.p_offset;
            layout->dynamic_size = segment.p_filesz;
            layout->has_dynamic = true;
        }
        if (segment.p_type != PT_LOAD) continue;
        if (layout->load_count < kMostLoadSegments) layout->loads[layout->load_count++] = segment;
    }
    return PreCheck::kSomeOfNames;  // read as far as needed; the caller goes on
}

// The file offset of an address as the file itself states it (unrelocated).
bool OffsetOf(const ElfLayout &layout, uint64_t address, uint64_t *offset) {
    for (unsigned index = 0; index < layout.load_count; ++index) {
        const ElfW(Phdr) &load = layout.loads[index];
        if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) {
            *offset = load.p_offset + (address - load.p_vaddr);
            return true;
        }
    }
    return false;
}

// Where the dynamic symbols, their names and one of the hash tables lie.
struct DynamicTables {
    uint64_t symbols = 0, strings = 0, string_size = 0, gnu_hash = 0, sysv_hash = 0;
    bool has_symbols = false, has_strings = false, has_gnu_hash = false, has_sysv_hash = false;
};

bool ReadDynamicTables(const FileReader &file, const ElfLayout &layout, DynamicTables *tables) {
    uint64_t symbols_at = 0, strings_at = 0, gnu_at = 0, sysv_at = 0;
    for (uint64_t at = 0; at + sizeof(ElfW(Dyn)) <= layout.dynamic_size; at += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) entry;
        if (!file.Read(layout.dynamic_offset + at, &entry, sizeof entry)) return false;
        if (entry.d_tag == DT_NULL) break;
        switch (entry.d_tag) {
        case DT_SYMTAB:
            symbols_at = entry.d_un.d_ptr;
            tables->has_symbols = true;
            break;
        case DT_STRTAB:
            strings_at = entry.d_un.d_ptr;
            tables->has_strings = true;
            break;
        case DT_STRSZ: tables->string_size = entry.d_un.d_val; break;
        case DT_GNU_HASH:
            gnu_at = entry.d_un.d_ptr;
            tables->has_gnu_hash = true;
            break;
        case DT_HASH:
            sysv_at = entry.d_un.d_ptr;
            tables->has_sysv_hash = true;
            break;
        default: break;
        }
    }
    if (!tables->has_symbols || !tables->has_strings) return false;
    if (!OffsetOf(layout, symbols_at, &tables->symbols) || !OffsetOf(layout, strings_at, &tables->strings))
        return false;
    if (tables->has_gnu_hash) tables->has_gnu_hash = OffsetOf(layout, gnu_at, &tables->gnu_hash);
    if (tables->has_sysv_hash) tables->has_sysv_hash = OffsetOf(layout, sysv_at, &tables->sysv_hash);
    return tables->has_gnu_hash || tables->has_sysv_hash;
}

enum class Lookup { kDefined, kAbsent, kUnreadable, kDamaged };

// Whether symbol index names name and is defined in the file itself.
Lookup CompareSymbol(const FileReader &file, const DynamicTables &tables, uint64_t index, const char *name) {
    ElfW(Sym) symbol;
    if (!file.Read(tables.symbols + index * sizeof symbol, &symbol, sizeof symbol)) return Lookup::kUnreadable;
    std::size_t length = std::strlen(name);
    if (symbol.st_name > tables.string_size || length + 1 > tables.string_size - symbol.st_name) return Lookup::kAbsent;
    char text[64];
    if (length + 1 > sizeof text) return Lookup::kAbsent;
    if (!file.Read(tables.strings + symbol.st_name, text, length + 1)) return Lookup::kUnreadable;
    if (std::memcmp(text, name, length + 1) != 0) return Lookup::kAbsent;
    return symbol.st_shndx != SHN_UNDEF ? Lookup::kDefined : Lookup::kAbsent;
}

uint32_t GnuHash(const char *name) {
    uint32_t hash = 5381;
    for (; *name != '\0'; ++name) hash = hash * 33 + static_cast<unsigned char>(*name);
    return hash;
}

uint32_t SysvHash(const char *name) {
    uint32_t hash = 0;
    for (; *name != '\0'; ++name) {
        hash = (hash << 4) + static_cast<unsigned char>(*name);
        uint32_t high = hash & 0xf0000000u;
        if (high != 0) hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

// A chain longer than this is taken for a damaged table.
constexpr uint32_t kLongestChain = 1u << 20;

// The bloom filter is read as the loader reads it. Its word count must be a
// power of two: the loader asserts so when it maps the file, and the failed
// assertion ends the host; a count of 0 passes that assertion but has the
// loader index the filter with every bit set. The loader shifts its 32-bit
// hash by the stored count, a shift of which the machine (x86-64, AArch64)
// takes only the low five bits; a count of 32 or more is undefined in C, so
// here it is cut to those five bits explicitly.
Lookup FindInGnuHash(const FileReader &file, const DynamicTables &tables, const char *name) {
    uint32_t head[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (!file.Read(tables.gnu_hash, head, sizeof head) || head[0] == 0) return Lookup::kUnreadable;
    if (head[2] == 0 || (head[2] & (head[2] - 1)) != 0) return Lookup::kDamaged;
    const uint32_t hash = GnuHash(name);
    constexpr uint32_t kWordBits = sizeof(ElfW(Addr)) * 8;
    const uint64_t bloom_at = tables.gnu_hash + sizeof head;
    ElfW(Addr) word;
    if (!file.Read(bloom_at + uint64_t{(hash / kWordBits) & (head[2] - 1)} * sizeof word, &word, sizeof word))
        return Lookup::kUnreadable;
    const uint32_t second_bit = (hash >> (head[3] % 32)) % kWordBits;
    const ElfW(Addr) mask = (ElfW(Addr){1} << (hash % kWordBits)) | (ElfW(Addr){1} << second_bit);
    if ((word & mask) != mask) return Lookup::kAbsent;
    const uint64_t buckets_at = bloom_at + uint64_t{head[2]} * sizeof word;
    const uint64_t chains_at = buckets_at + uint64_t{head[0]} * 4;
    uint32_t index;
    if (!file.Read(buckets_at + uint64_t{hash % head[0]} * 4, &index, 4)) return Lookup::kUnreadable;
    if (index == 0 || index < head[1]) return Lookup::kAbsent;
    // The loader reads on until a word marks the chain's end: one that runs
    // past the file would have it read past the mapping.
    for (uint32_t step = 0; step < kLongestChain; ++step, ++index) {
        uint32_t chain_hash;
        if (!file.Read(chains_at + uint64_t{index - head[1]} * 4, &chain_hash, 4)) return Lookup::kDamaged;
        if ((chain_hash | 1) == (hash | 1)) {
            Lookup found = CompareSymbol(file, tables, index, name);
            if (found != Lookup::kAbsent) return found;
        }
        if ((chain_hash & 1) != 0) return Lookup::kAbsent;
    }
    return Lookup::kDamaged;
}

// A System V hash table: bucket heads, then one chain link per symbol.
struct SysvTable {
    uint64_t buckets_at = 0, chains_at = 0;
    uint32_t bucket_count = 0, chain_count = 0;
    // The most links a walk can take without repeating one: no more than the
    // table has, nor than the file can hold.
    uint64_t longest_walk = 0;
};

Lookup ReadSysvTable(const FileReader &file, const DynamicTables &tables, SysvTable *table) {
    uint32_t head[2];  // buckets, chain entries
    if (!file.Read(tables.sysv_hash, head, sizeof head) || head[0] == 0) return Lookup::kUnreadable;
    table->bucket_count = head[0];
    table->chain_count = head[1];
    table->buckets_at = tables.sysv_hash + sizeof head;
    table->chains_at = table->buckets_at + uint64_t{head[0]} * 4;
    if (table->chains_at > file.Size()) return Lookup::kDamaged;
    table->longest_walk = std::min<uint64_t>(head[1], (file.Size() - table->chains_at) / 4);
    return Lookup::kAbsent;
}

// Follows one link; a link past the table or the file is damage, since the
// loader would follow it into whatever memory lies there.
Lookup NextInChain(const FileReader &file, const SysvTable &table, uint32_t *index) {
    if (*index >= table.chain_count) return Lookup::kDamaged;
    return file.Read(table.chains_at + uint64_t{*index} * 4, index, 4) ? Lookup::kAbsent : Lookup::kDamaged;
}

// The loader walks the chain of any name it resolves in the library (its own
// weak references among them), not only the chains of our names, and a loop
// in any one hangs it for good while it holds its lock. In a table as linkers
// write it each symbol lies on exactly one chain, so all the chains together
// take no more links than the table has: more means a loop. So does one
// chain longer than kLongestChain, which ends the walk early.
Lookup CheckSysvChains(const FileReader &file, const SysvTable &table) {
    uint64_t links = 0;
    for (uint32_t bucket = 0; bucket < table.bucket_count; ++bucket) {
        uint32_t index;
        if (!file.Read(table.buckets_at + uint64_t{bucket} * 4, &index, 4)) return Lookup::kDamaged;
        for (uint32_t chain_links = 0; index != STN_UNDEF; ++chain_links) {
            if (++links > table.longest_walk || chain_links == kLongestChain) return Lookup::kDamaged;
            if (NextInChain(file, table, &index) == Lookup::kDamaged) return Lookup::kDamaged;
        }
    }
    return Lookup::kAbsent;
}

// The rest of a chain past a match needs no walk here: a file with a name
// defined goes to the loader, and so has every chain checked.
Lookup FindInSysvHash(const FileReader &file, const DynamicTables &tables, const SysvTable &table, const char *name) {
    uint32_t index;
    uint64_t bucket = SysvHash(name) % table.bucket_count;
    if (!file.Read(table.buckets_at + bucket * 4, &index, 4)) return Lookup::kDamaged;
    for (uint64_t links = 0; index != STN_UNDEF; ++links) {
        if (links == table.longest_walk || links == kLongestChain) return Lookup::kDamaged;
        Lookup found = CompareSymbol(file, tables, index, name);
        if (found != Lookup::kAbsent) return found;
        if (NextInChain(file, table, &index) == Lookup::kDamaged) return Lookup::kDamaged;
    }
    return Lookup::kAbsent;
}

// Every name is looked up, even after one is found: the host asks the loader
// for each, and a damaged chain behind any of them is refused.
template <typename Find>
PreCheck LookUpNames(const char *const names[], int count, Find find) {
    PreCheck verdict = PreCheck::kNoneOfNames;
    for (int index = 0; index < count; ++index) {
        Lookup found = find(names[index]);
        if (found == Lookup::kDamaged) return PreCheck::kDamagedHash;
        if (found != Lookup::kAbsent) verdict = PreCheck::kSomeOfNames;  // defined, or unreadable: the loader decides
    }
    return verdict;
}

// The loader prefers the GNU table when there is one.
PreCheck LookUpInHashTable(const FileReader &file, const DynamicTables &tables, const char *const names[], int count) {
    if (tables.has_gnu_hash)
        return LookUpNames(names, count, [&](const char *name) { return FindInGnuHash(file, tables, name); });
    SysvTable sysv;
    Lookup readable = ReadSysvTable(file, tables, &sysv);
    if (readable == Lookup::kDamaged) return PreCheck::kDamagedHash;
    if (readable == Lookup::kUnreadable) return PreCheck::kToLoader;
    PreCheck verdict =
        LookUpNames(names, count, [&](const char *name) { return FindInSysvHash(file, tables, sysv, name); });
    // A file passed over is never mapped: only one handed to the loader needs
    // every chain sound.
    if (verdict == PreCheck::kSomeOfNames && CheckSysvChains(file, sysv) == Lookup::kDamaged)
        return PreCheck::kDamagedHash;
    return verdict;
}

// The export-table pre-check: the dynamic symbol table, reached through the
// hash tables as the loader reaches it, so that only what dlsym could find
// counts. Section headers are not read; a stripped file has none to rely on.
PreCheck CheckElfFile(const FileReader &file, const char *const names[], int count) {
    ElfW(Ehdr) header;
    if (!file.Read(0, &header, sizeof header) || !IsOurElfClass(header)) return PreCheck::kToLoader;
    ElfLayout layout;
    PreCheck segments = ReadLayout(file, header, &layout);
    if (segments != PreCheck::kSomeOfNames) return segments;
    DynamicTables tables;
    if (!layout.has_dynamic || !ReadDynamicTables(file, layout, &tables)) return PreCheck::kToLoader;
    return LookUpInHashTable(file, tables, names, count);
}

void SetReason(zqplatform::OpenFailure *failure, const char *reason) {
    std::snprintf(failure->reason, sizeof failure->reason, "%s", reason != nullptr ? reason : "unknown error");
}

// Only a whole regular file (or a link to one) is a library: a FIFO, socket
// or device named like a plugin would block or misbehave in the open, and a
// file cut short would crash it. In the same open, a file whose export table
// defines none of the names is passed over without being mapped: no
// constructor of a library that is no plugin ever runs.
bool IsCandidateFile(const char *path, const char *const names[], int count, zqplatform::OpenFailure *failure) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        SetReason(failure, std::strerror(errno));
        return false;
    }
    struct stat info;
    const char *refusal = nullptr;
    if (fstat(fd, &info) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        refusal = "not a regular file";
    } else {
        FileReader file(ReadFromFd{fd}, static_cast<uint64_t>(info.st_size));
        PreCheck verdict = CheckElfFile(file, names, count);
        if (verdict == PreCheck::kTruncated) refusal = "file shorter than its loadable segments";
        if (verdict == PreCheck::kDamagedHash) refusal = "damaged symbol hash table";
        if (verdict == PreCheck::kNoneOfNames) {
            failure->none_of_the_names = true;
            refusal = "defines none of the names";
        }
    }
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
void *zqplatform::OpenLibrary(const char *path, const char *const names[], int count, OpenFailure *failure) {
    failure->none_of_the_names = false;
    if (path == nullptr || path[0] == '\0') {
        SetReason(failure, "empty path");
        return nullptr;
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

void *zqplatform::OpenKnownLibrary(const char *path, OpenFailure *failure) {
    failure->none_of_the_names = false;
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

void zqplatform::CloseLibrary(void *module) {
    if (module != nullptr) dlclose(module);
}
