// The ELF export reader. It finds the plugin names through the hash table the
// loader uses, so that only what dlsym could find counts; section headers are
// never read (a stripped file has none to rely on).
//
// A file that defines none of the names is never mapped, so only its look-up
// must be safe. A file handed to the loader is checked further, each check
// exact and cheap, for what the loader would otherwise dereference out of
// bounds, write to read-only memory, call astray or assert on while it maps
// and relocates the file:
//  - every loadable segment lies in the file (a page past a file cut short is
//    a SIGBUS), none is smaller in memory than in the file, and none ends
//    beyond any address space;
//  - the dynamic section is read as the loader reads it: in memory at its
//    segment's address, up to DT_NULL, inside that segment; DT_SYMTAB and
//    DT_STRTAB are there and point into the file;
//  - the hash table's arrays lie in the file, and every chain walked ends
//    inside its table: the chains of the names looked up, and of every name
//    the file's relocations refer to, which are all the loader resolves in
//    the file (a plugin is opened with local scope);
//  - relocation tables lie in the file, with the size and entry-size entries
//    the loader reads unchecked; their entry sizes are the loader's, their
//    symbol indices lie in the symbol table, their targets in segments
//    writable while it relocates (any, with text relocations), one per
//    place, relative addends in the image's readable memory, resolvers in
//    executable code, and the counted relative block holds only relative
//    relocations; the PLT's table holds only the kinds the loader takes
//    there, and each jump or GOT slot is an aligned GOT word naming a symbol;
//  - every symbol the loader reads on those paths has its name inside the
//    string table, and its version index inside the version table;
//  - the library names of the dynamic section lie in the string table;
//  - the version need and definition chains lie in the file, names inside
//    the string table, each library a version is needed of a DT_NEEDED one,
//    and records that name versions come with the symbols' version table;
//  - DT_INIT and DT_FINI lie in an executable segment, the init and fini
//    arrays (each with its size) in a loadable one, writable unless the file
//    has text relocations, and a relocation fills each of their slots;
//  - no read-only segment is larger in memory than in the file (the loader
//    would clear its tail), and no executable one shares file bytes with
//    another.
// The work is bounded by the file's size, never by a size a table merely
// claims: a sparse table of gigabytes costs its few touched words, and the
// chain walks and relocated names together have a budget proportional to
// the file.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "elf_format.h"
#include "zqportable/exportreader.h"

namespace zqplatform {
namespace {

using namespace zqelf;

constexpr const char *kShort = "file shorter than its loadable segments";
constexpr const char *kDamagedHash = "damaged symbol hash table";
constexpr const char *kDamagedHeaders = "damaged program headers";
constexpr const char *kSmallSegment = "loadable segment smaller in memory than in the file";
constexpr const char *kDamagedSymbols = "symbol outside the symbol table";
constexpr const char *kDamagedName = "symbol name outside the string table";
constexpr const char *kDamagedStrings = "string table outside the file";
constexpr const char *kDamagedVersions = "damaged version table";
constexpr const char *kDamagedVersionIndex = "symbol version outside the version table";
constexpr const char *kDamagedRelocations = "damaged relocation table";
constexpr const char *kDamagedInit = "initialiser or finaliser outside the loadable segments";
constexpr const char *kDamagedDynamic = "damaged dynamic section";
constexpr const char *kDamagedLibraryName = "library name outside the string table";
constexpr const char *kHugeSegment = "loadable segment larger than the address space";
constexpr const char *kUnneededVersion = "version needed of a library not needed";
constexpr const char *kUnrelocatedArray = "initialiser or finaliser without relocations";
constexpr const char *kClearedSegment = "read-only loadable segment larger in memory than in the file";

// Linkers write two to five; a file with more than this many is left to
// the loader unread.
constexpr unsigned kMostLoadSegments = 64;
// A chain longer than this is taken for a damaged table.
constexpr uint32_t kLongestChain = 1u << 20;
// All chain walks and relocated names of one file together, in links and
// name chunks: a fixed allowance, and one unit for every kBytesPerWork bytes
// of the file. The system's own libraries need well under a tenth of that
// (a few links and a chunk or two per relocated name); a file that needs
// more would cost the loader as much, out of all proportion to its size.
constexpr uint64_t kFixedWork = uint64_t{1} << 16;
constexpr uint64_t kBytesPerWork = 4;
// The relocated symbols already checked, by index modulo the size: most
// tables refer to each symbol many times, not always in a row.
constexpr unsigned kCheckedSymbols = 256;
// No address space reaches this far: a segment ending past it cannot be
// mapped, and the loader's page rounding of its end would wrap.
constexpr uint64_t kLargestAddress = uint64_t{1} << 56;
// A relative relocation's addend is an address in the image; linkers write
// some just past an end (one past an array), none further than this.
constexpr uint64_t kAddendSlack = 0x10000;

struct Loads {
    Phdr kept[kMostLoadSegments];
    unsigned count = 0;
    bool all_kept = true;
    uint64_t low = ~uint64_t{0}, high = 0;  // the image's addresses, from the kept segments

    // The file offset of [address, address + length) when it lies wholly in
    // the file bytes of one readable segment (the loader reads its tables
    // in memory).
    bool FileRange(uint64_t address, uint64_t length, uint64_t *offset) const {
        for (unsigned index = 0; index < count; ++index) {
            const Phdr &load = kept[index];
            if ((load.flags & kReadable) == 0) continue;
            if (address < load.vaddr || address - load.vaddr > load.filesz) continue;
            if (length > load.filesz - (address - load.vaddr)) continue;
            *offset = load.offset + (address - load.vaddr);
            return true;
        }
        return false;
    }
    // The segment whose memory holds [address, address + length) wholly.
    const Phdr *Holding(uint64_t address, uint64_t length) const {
        for (unsigned index = 0; index < count; ++index) {
            const Phdr &load = kept[index];
            if (address >= load.vaddr && address - load.vaddr <= load.memsz &&
                length <= load.memsz - (address - load.vaddr))
                return &load;
        }
        return nullptr;
    }
    // Whether address lies in a readable segment's memory, or just past its
    // end (a pointer one past an array).
    bool Readable(uint64_t address) const {
        for (unsigned index = 0; index < count; ++index) {
            const Phdr &load = kept[index];
            if ((load.flags & kReadable) != 0 && address >= load.vaddr && address - load.vaddr <= load.memsz)
                return true;
        }
        return !all_kept;
    }
    // The file bytes of the segment holding address, from address on.
    uint64_t RoomAfter(uint64_t address) const {
        for (unsigned index = 0; index < count; ++index) {
            const Phdr &load = kept[index];
            if (address >= load.vaddr && address - load.vaddr <= load.filesz)
                return load.filesz - (address - load.vaddr);
        }
        return 0;
    }
};

// The dynamic entries the reader uses; present[] by tag where it matters.
struct Dynamic {
    Addr symtab = 0, strtab = 0, strsz = 0, syment = 0, gnu_hash = 0, sysv_hash = 0, versym = 0, verneed = 0,
         verdef = 0, rela = 0, relasz = 0, relaent = 0, rel = 0, relsz = 0, relent = 0, jmprel = 0, pltrelsz = 0,
         pltrel = 0, relacount = 0, relcount = 0, init = 0, fini = 0, flags = 0, pltgot = 0;
    Addr arrays[3] = {}, array_sizes[3] = {};  // preinit, init, fini
    bool has_symtab = false, has_strtab = false, has_syment = false, has_gnu = false, has_sysv = false,
         has_versym = false, has_verneed = false, has_verdef = false, has_relaent = false, has_relent = false,
         has_pltrel = false, has_init = false, has_fini = false, textrel = false, has_rela = false, has_relasz = false,
         has_jmprel = false, has_pltrelsz = false, has_relr = false, has_pltgot = false;
    bool has_array[3] = {}, has_array_size[3] = {};
};

void Note(const Dyn &entry, Dynamic *dyn) {
    const Addr value = entry.value;
    switch (entry.tag) {
    case kSymTab: dyn->symtab = value, dyn->has_symtab = true; break;
    case kStrTab: dyn->strtab = value, dyn->has_strtab = true; break;
    case kStrSize: dyn->strsz = value; break;
    case kSymEnt: dyn->syment = value, dyn->has_syment = true; break;
    case kGnuHash: dyn->gnu_hash = value, dyn->has_gnu = true; break;
    case kHash: dyn->sysv_hash = value, dyn->has_sysv = true; break;
    case kVersym: dyn->versym = value, dyn->has_versym = true; break;
    case kVerneed: dyn->verneed = value, dyn->has_verneed = true; break;
    case kVerdef: dyn->verdef = value, dyn->has_verdef = true; break;
    case kRela: dyn->rela = value, dyn->has_rela = true; break;
    case kRelaSize: dyn->relasz = value, dyn->has_relasz = true; break;
    case kRelaEnt: dyn->relaent = value, dyn->has_relaent = true; break;
    case kRel: dyn->rel = value; break;
    case kRelSize: dyn->relsz = value; break;
    case kRelEnt: dyn->relent = value, dyn->has_relent = true; break;
    case kJmpRel: dyn->jmprel = value, dyn->has_jmprel = true; break;
    case kPltRelSize: dyn->pltrelsz = value, dyn->has_pltrelsz = true; break;
    case kPltRel: dyn->pltrel = value, dyn->has_pltrel = true; break;
    case kPltGot: dyn->pltgot = value, dyn->has_pltgot = true; break;
    case kRelaCount: dyn->relacount = value; break;
    case kRelCount: dyn->relcount = value; break;
    case kInit: dyn->init = value, dyn->has_init = true; break;
    case kFini: dyn->fini = value, dyn->has_fini = true; break;
    case kTextRel: dyn->textrel = true; break;
    case kRelr: dyn->has_relr = true; break;
    case kFlags: dyn->flags = value; break;
    case kPreinitArray: dyn->arrays[0] = value, dyn->has_array[0] = true; break;
    case kInitArray: dyn->arrays[1] = value, dyn->has_array[1] = true; break;
    case kFiniArray: dyn->arrays[2] = value, dyn->has_array[2] = true; break;
    case kPreinitArraySize: dyn->array_sizes[0] = value, dyn->has_array_size[0] = true; break;
    case kInitArraySize: dyn->array_sizes[1] = value, dyn->has_array_size[1] = true; break;
    case kFiniArraySize: dyn->array_sizes[2] = value, dyn->has_array_size[2] = true; break;
    default: break;
    }
}

enum class Lookup { kDefined, kAbsent, kUnreadable, kDamaged };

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

// The file as the reader has found it so far.
class ElfImage {
public:
    explicit ElfImage(const ByteSource &file) : file_(file) {}

    ExportVerdict Read(const char *const names[], int count);

private:
    const char *ReadLoads();
    const char *ReadDynamic();
    template <typename Visitor>
    const char *WalkDynamic(Visitor visit);
    const char *CheckLibraryNames();
    bool IsNeeded(uint32_t name);
    bool SameName(uint32_t a, uint32_t b);
    const char *SetUpTables();
    const char *SetUpGnu();
    const char *SetUpSysv();
    Lookup Find(const char *name, uint32_t gnu, uint32_t sysv);
    Lookup FindAny(const char *const names[], int count);
    Lookup FindGnu(const char *name, uint32_t hash);
    Lookup FindSysv(const char *name, uint32_t hash);
    Lookup Visit(uint64_t index, const char *name);
    const char *CheckSymbol(uint64_t index, Sym *symbol);
    const char *CheckRelocations();
    template <typename Entry>
    const char *CheckRelocationTable(Addr at, Addr size, uint64_t relative_count, bool in_plt);
    const char *CheckKind(uint32_t type, uint64_t symbol, uint64_t target, bool in_plt) const;
    const char *CheckRelocatedSymbol(uint64_t index);
    template <typename Entry>
    const char *CheckTarget(const Entry &entry) const;
    bool InCalledArray(uint64_t address) const;
    const char *CheckVersions();
    const char *CheckVersionNeeds();
    const char *CheckVersionDefinitions();
    const char *CheckInitAndFini() const;
    bool SlotsRelocated(int array) const;
    const char *CheckSegmentContents() const;
    // The damage a look-up found: a symbol on its chain, else the chain.
    const char *Damage() const { return damage_ != nullptr ? damage_ : kDamagedHash; }
    bool NameWithin(uint32_t name) const { return name < dyn_.strsz; }

    const ByteSource &file_;
    Ehdr header_{};
    Loads loads_;
    uint64_t dynamic_address_ = 0;
    bool has_dynamic_ = false;
    Phdr relro_{};  // made read-only after relocation
    bool has_relro_ = false;
    Dynamic dyn_;
    uint64_t symtab_at_ = 0, strtab_at_ = 0;
    uint64_t symbol_count_ = 0;  // how many symbols the table can hold
    // GNU table
    uint32_t gnu_buckets_ = 0, gnu_first_ = 0, gnu_bloom_words_ = 0, gnu_shift_ = 0;
    uint64_t gnu_bloom_at_ = 0, gnu_buckets_at_ = 0, gnu_chains_at_ = 0, gnu_chain_room_ = 0;
    // System V table
    uint32_t sysv_buckets_ = 0, sysv_chains_ = 0;
    uint64_t sysv_buckets_at_ = 0, sysv_chains_at_ = 0;
    uint64_t version_count_ = 0;  // highest version index + 1, at least 1 once the chains are read
    uint64_t work_ = 0, work_budget_ = 0;
    uint64_t checked_[kCheckedSymbols] = {};  // relocated symbols checked, as index + 1
    std::vector<uint64_t> targets_;           // every place a relocation writes, sorted once all are read
    const char *damage_ = nullptr;            // what a look-up that found damage found
};

// Walks the program headers: every loadable segment must lie wholly in the
// file (the loader maps segments without checking the file's size, and the
// first touch of a page past the end of a file cut short kills the process
// with SIGBUS). A file with more than kMostLoadSegments goes to the loader unread.
const char *ElfImage::ReadLoads() {
    if (header_.phentsize != sizeof(Phdr)) return kDamagedHeaders;
    const uint64_t size = file_.Size();
    for (unsigned index = 0; index < header_.phnum; ++index) {
        Phdr segment;
        if (!file_.Read(header_.phoff + uint64_t{index} * sizeof segment, &segment, sizeof segment)) return kShort;
        const bool outside = segment.offset > size || segment.filesz > size - segment.offset;
        if (segment.type == kLoad) {
            if (outside) return kShort;
            // The loader clears the memory past the file's bytes; a segment
            // smaller in memory than in the file has it clear what it never mapped.
            if (segment.memsz < segment.filesz) return kSmallSegment;
            if (segment.memsz > kLargestAddress || segment.vaddr > kLargestAddress - segment.memsz) return kHugeSegment;
            // The loader reserves the image from the first segment to the
            // end of the last and maps each in turn over it: one below the
            // end of the one before lands on it, or outside the reservation.
            if (loads_.high != 0 && segment.vaddr < loads_.high) return kDamagedHeaders;
            if (loads_.count < kMostLoadSegments) loads_.kept[loads_.count++] = segment;
            else loads_.all_kept = false;
            loads_.low = std::min<uint64_t>(loads_.low, segment.vaddr);
            loads_.high = std::max<uint64_t>(loads_.high, segment.vaddr + segment.memsz);
        }
        // The loader takes the last one, by its address; one without file
        // bytes it refuses itself.
        if (segment.type == kDynamic) {
            dynamic_address_ = segment.vaddr;
            has_dynamic_ = segment.filesz != 0;
        }
        if (segment.type == kRelro) relro_ = segment, has_relro_ = true;
    }
    return nullptr;
}

// The dynamic section as the loader reads it: in memory, from its
// segment's address, entry by entry until DT_NULL (memory past the file's
// bytes reads as zeros, which end it). An entry outside the segment that
// holds the first is one the loader would read out of bounds.
template <typename Visitor>
const char *ElfImage::WalkDynamic(Visitor visit) {
    const Phdr *segment = loads_.Holding(dynamic_address_, sizeof(Dyn));
    if (segment == nullptr) return kDamagedDynamic;
    for (uint64_t address = dynamic_address_;; address += sizeof(Dyn)) {
        if (loads_.Holding(address, sizeof(Dyn)) != segment) return kDamagedDynamic;
        if (address - segment->vaddr >= segment->filesz) return nullptr;
        Dyn entry;
        uint64_t at = 0;
        if (!loads_.FileRange(address, sizeof entry, &at) || !file_.Read(at, &entry, sizeof entry))
            return kDamagedDynamic;
        if (entry.tag == kNull) return nullptr;
        if (!visit(entry)) return kDamagedDynamic;
    }
}

// Every library reads its symbols and strings through DT_SYMTAB and
// DT_STRTAB; the loader uses them unchecked, missing or not.
const char *ElfImage::ReadDynamic() {
    if (const char *damage = WalkDynamic([this](const Dyn &entry) {
            Note(entry, &dyn_);
            return true;
        }))
        return damage;
    if (!dyn_.has_symtab || !dyn_.has_strtab) return kDamagedDynamic;
    if (!loads_.FileRange(dyn_.symtab, sizeof(Sym), &symtab_at_) || !loads_.FileRange(dyn_.strtab, 0, &strtab_at_))
        return kDamagedDynamic;
    return nullptr;
}

// The loader reads each library name of the dynamic section from the string
// table unchecked: the dependencies, the library's own name and search paths.
const char *ElfImage::CheckLibraryNames() {
    bool within = true;
    const char *damage = WalkDynamic([this, &within](const Dyn &entry) {
        const bool names = entry.tag == kNeeded || entry.tag == kSoname || entry.tag == kRpath ||
                           entry.tag == kRunpath || entry.tag == kAuxiliary || entry.tag == kFilter;
        if (names && entry.value >= dyn_.strsz) within = false;
        return true;
    });
    if (damage != nullptr) return damage;
    return within ? nullptr : kDamagedLibraryName;
}

// Whether two names in the string table are the same text; both end inside
// it (its last byte ends a name).
bool ElfImage::SameName(uint32_t a, uint32_t b) {
    if (a == b) return true;
    char left[64], right[64];
    for (uint64_t done = 0;; done += sizeof left) {
        if (++work_ > work_budget_) return false;
        const uint64_t start = std::max<uint64_t>(a, b);
        const uint64_t room = done < dyn_.strsz - start ? dyn_.strsz - start - done : 0;
        const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(sizeof left, room));
        if (length == 0 || !file_.Read(strtab_at_ + a + done, left, length) ||
            !file_.Read(strtab_at_ + b + done, right, length))
            return false;
        for (std::size_t index = 0; index < length; ++index) {
            if (left[index] != right[index]) return false;
            if (left[index] == '\0') return true;
        }
    }
}

// Whether a DT_NEEDED entry names the library: the loader asserts that every
// library a version is needed of is one it loaded for this one.
bool ElfImage::IsNeeded(uint32_t name) {
    bool found = false;
    WalkDynamic([&](const Dyn &entry) {
        if (++work_ > work_budget_) return false;
        if (entry.tag == kNeeded && entry.value < dyn_.strsz && SameName(name, static_cast<uint32_t>(entry.value)))
            found = true;
        return !found;
    });
    return found;
}

const char *ElfImage::SetUpGnu() {
    uint64_t at = 0;
    uint32_t head[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (!loads_.FileRange(dyn_.gnu_hash, sizeof head, &at) || !file_.Read(at, head, sizeof head)) return kDamagedHash;
    gnu_buckets_ = head[0], gnu_first_ = head[1], gnu_bloom_words_ = head[2], gnu_shift_ = head[3];
    // The loader asserts that the bloom word count is a power of two, and a
    // count of 0 has it index the filter with every bit set.
    if (gnu_bloom_words_ == 0 || (gnu_bloom_words_ & (gnu_bloom_words_ - 1)) != 0) return kDamagedHash;
    if (gnu_buckets_ == 0) return kDamagedHash;  // the loader divides by it
    const uint64_t arrays = sizeof head + uint64_t{gnu_bloom_words_} * sizeof(Addr) + uint64_t{gnu_buckets_} * 4;
    if (!loads_.FileRange(dyn_.gnu_hash, arrays, &at)) return kDamagedHash;
    gnu_bloom_at_ = at + sizeof head;
    gnu_buckets_at_ = gnu_bloom_at_ + uint64_t{gnu_bloom_words_} * sizeof(Addr);
    gnu_chains_at_ = gnu_buckets_at_ + uint64_t{gnu_buckets_} * 4;
    gnu_chain_room_ = loads_.RoomAfter(dyn_.gnu_hash + arrays) / 4;
    return nullptr;
}

const char *ElfImage::SetUpSysv() {
    uint64_t at = 0;
    uint32_t head[2];  // buckets, chain entries (one per symbol)
    if (!loads_.FileRange(dyn_.sysv_hash, sizeof head, &at) || !file_.Read(at, head, sizeof head)) return kDamagedHash;
    sysv_buckets_ = head[0], sysv_chains_ = head[1];
    if (sysv_buckets_ == 0) return kDamagedHash;
    if (!loads_.FileRange(dyn_.sysv_hash, sizeof head + (uint64_t{head[0]} + head[1]) * 4, &at)) return kDamagedHash;
    sysv_buckets_at_ = at + sizeof head;
    sysv_chains_at_ = sysv_buckets_at_ + uint64_t{sysv_buckets_} * 4;
    return nullptr;
}

// The symbol table holds what its segment's file bytes hold, and no more
// than the System V table counts when there is one.
const char *ElfImage::SetUpTables() {
    if (dyn_.has_syment && dyn_.syment != sizeof(Sym)) return kDamagedSymbols;  // the loader asserts so
    // The loader compares names up to their terminator: the table's last
    // byte must end the last name.
    char last = 1;
    if (dyn_.strsz == 0 || !loads_.FileRange(dyn_.strtab, dyn_.strsz, &strtab_at_) ||
        !file_.Read(strtab_at_ + dyn_.strsz - 1, &last, 1) || last != '\0')
        return kDamagedStrings;
    symbol_count_ = loads_.RoomAfter(dyn_.symtab) / sizeof(Sym);
    // The loader prefers the GNU table when there is one.
    if (dyn_.has_gnu) return SetUpGnu();
    const char *damage = SetUpSysv();
    if (damage == nullptr) symbol_count_ = std::min<uint64_t>(symbol_count_, sysv_chains_);
    return damage;
}

const char *ElfImage::CheckSymbol(uint64_t index, Sym *symbol) {
    if (index >= symbol_count_ || !file_.Read(symtab_at_ + index * sizeof(Sym), symbol, sizeof(Sym)))
        return kDamagedSymbols;
    if (!NameWithin(symbol->name)) return kDamagedName;
    if (!dyn_.has_versym || version_count_ == 0) return nullptr;
    uint64_t at = 0;
    uint16_t version = 0;
    if (!loads_.FileRange(dyn_.versym + index * 2, 2, &at) || !file_.Read(at, &version, 2)) return kDamagedVersionIndex;
    return (version & 0x7fffu) < version_count_ ? nullptr : kDamagedVersionIndex;
}

// One symbol on a chain the loader walks: it reads the symbol, its name and
// its version. With name given, whether the symbol is that name, defined.
Lookup ElfImage::Visit(uint64_t index, const char *name) {
    Sym symbol;
    if ((damage_ = CheckSymbol(index, &symbol)) != nullptr) return Lookup::kDamaged;
    if (name == nullptr) return Lookup::kAbsent;
    const std::size_t length = std::strlen(name);
    char text[64];
    if (length + 1 > sizeof text || length + 1 > dyn_.strsz - symbol.name) return Lookup::kAbsent;
    if (!file_.Read(strtab_at_ + symbol.name, text, length + 1)) return Lookup::kUnreadable;
    if (std::memcmp(text, name, length + 1) != 0) return Lookup::kAbsent;
    return symbol.shndx != kUndefinedSection ? Lookup::kDefined : Lookup::kAbsent;
}

// The bloom filter is read as the loader reads it. The loader shifts its
// 32-bit hash by the stored count, a shift of which the machine (x86-64,
// AArch64) takes only the low five bits; here it is cut to them explicitly.
// A chain is read on until a word marks its end; one that runs past its
// segment would have the loader read past the mapping.
Lookup ElfImage::FindGnu(const char *name, uint32_t hash) {
    constexpr uint32_t kWordBits = sizeof(Addr) * 8;
    Addr word;
    if (!file_.Read(gnu_bloom_at_ + uint64_t{(hash / kWordBits) & (gnu_bloom_words_ - 1)} * sizeof word, &word,
                    sizeof word))
        return Lookup::kDamaged;
    const uint32_t second_bit = (hash >> (gnu_shift_ % 32)) % kWordBits;
    const Addr mask = (Addr{1} << (hash % kWordBits)) | (Addr{1} << second_bit);
    if ((word & mask) != mask) return Lookup::kAbsent;
    uint32_t index;
    if (!file_.Read(gnu_buckets_at_ + uint64_t{hash % gnu_buckets_} * 4, &index, 4)) return Lookup::kDamaged;
    if (index == 0 || index < gnu_first_) return Lookup::kAbsent;
    for (uint32_t step = 0; step < kLongestChain; ++step, ++index) {
        if (++work_ > work_budget_) return Lookup::kDamaged;
        uint32_t chain_hash;
        const uint64_t link = uint64_t{index} - gnu_first_;
        if (link >= gnu_chain_room_ || !file_.Read(gnu_chains_at_ + link * 4, &chain_hash, 4)) return Lookup::kDamaged;
        if ((chain_hash | 1) == (hash | 1)) {
            Lookup found = Visit(index, name);
            if (found != Lookup::kAbsent) return found;
        }
        if ((chain_hash & 1) != 0) return Lookup::kAbsent;
    }
    return Lookup::kDamaged;
}

// A link past the table or a chain longer than the table (a loop) is damage:
// the loader would follow it into whatever memory lies there, or forever.
Lookup ElfImage::FindSysv(const char *name, uint32_t hash) {
    uint32_t index;
    if (!file_.Read(sysv_buckets_at_ + uint64_t{hash % sysv_buckets_} * 4, &index, 4)) return Lookup::kDamaged;
    for (uint64_t links = 0; index != 0; ++links) {
        if (links == sysv_chains_ || links == kLongestChain || ++work_ > work_budget_) return Lookup::kDamaged;
        if (index >= sysv_chains_) return Lookup::kDamaged;
        Lookup found = Visit(index, name);
        if (found != Lookup::kAbsent) return found;
        if (!file_.Read(sysv_chains_at_ + uint64_t{index} * 4, &index, 4)) return Lookup::kDamaged;
    }
    return Lookup::kAbsent;
}

Lookup ElfImage::Find(const char *name, uint32_t gnu, uint32_t sysv) {
    return dyn_.has_gnu ? FindGnu(name, gnu) : FindSysv(name, sysv);
}

// Walks the chain the loader walks for a relocation's symbol, after checking
// the symbol itself. Names longer than the area are hashed as they are read.
const char *ElfImage::CheckRelocatedSymbol(uint64_t index) {
    uint64_t &checked = checked_[index % kCheckedSymbols];
    if (checked == index + 1) return nullptr;
    Sym symbol;
    if (const char *damage = CheckSymbol(index, &symbol)) return damage;
    uint32_t gnu = 5381, sysv = 0;
    char chunk[64];
    for (uint64_t at = symbol.name;; at += sizeof chunk) {
        if (++work_ > work_budget_) return kDamagedName;
        const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(sizeof chunk, dyn_.strsz - at));
        if (length == 0 || !file_.Read(strtab_at_ + at, chunk, length)) return kDamagedName;
        const char *end = static_cast<const char *>(std::memchr(chunk, '\0', length));
        const std::size_t used = end != nullptr ? static_cast<std::size_t>(end - chunk) : length;
        for (std::size_t letter = 0; letter < used; ++letter) {
            const auto byte = static_cast<unsigned char>(chunk[letter]);
            gnu = gnu * 33 + byte;
            sysv = (sysv << 4) + byte;
            const uint32_t high = sysv & 0xf0000000u;
            if (high != 0) sysv ^= high >> 24;
            sysv &= ~high;
        }
        if (end != nullptr) break;
    }
    if (Find(nullptr, gnu, sysv) == Lookup::kDamaged) return Damage();
    checked = index + 1;
    return nullptr;
}

// Whether address is a slot of the init or fini array (the preinit array is
// called for programs only).
bool ElfImage::InCalledArray(uint64_t address) const {
    for (int index = 1; index < 3; ++index) {
        if (dyn_.has_array[index] && address >= dyn_.arrays[index] &&
            address - dyn_.arrays[index] < dyn_.array_sizes[index])
            return true;
    }
    return false;
}

// The kinds the loader takes in the PLT's table. A jump slot or GOT slot
// names the symbol it is filled with, and is a word of the GOT: aligned,
// and for a jump slot past the three words the loader keeps for itself.
const char *ElfImage::CheckKind(uint32_t type, uint64_t symbol, uint64_t target, bool in_plt) const {
    PltTypes kinds;
    if (!PltTypesOf(header_.machine, &kinds)) return nullptr;
    if (in_plt && type != kinds.jump_slot && type != kinds.indirect && type != kinds.tls_descriptor)
        return kDamagedRelocations;
    if (type != kinds.jump_slot && type != kinds.global_data) return nullptr;
    if (symbol == 0 || target % sizeof(Addr) != 0) return kDamagedRelocations;
    if (type == kinds.jump_slot && dyn_.has_pltgot && (target < dyn_.pltgot || target - dyn_.pltgot < 3 * sizeof(Addr)))
        return kDamagedRelocations;
    return nullptr;
}

// Where the loader writes a relocation, and what it reads or calls through
// it: the target lies in a segment that is writable while it relocates
// (every one, with text relocations), a relative addend is an address in
// the image's readable memory, and an indirect one's resolver lies in
// executable code.
template <typename Entry>
const char *ElfImage::CheckTarget(const Entry &entry) const {
    const uint32_t type = static_cast<uint32_t>(RelocType(entry.info));
    if (type == kRelocNone) return nullptr;
    const Phdr *target = loads_.Holding(entry.offset, sizeof(Addr));
    const bool text_relocations = dyn_.textrel || (dyn_.flags & kFlagTextRel) != 0;
    if (target == nullptr || (!text_relocations && (target->flags & kWritable) == 0)) return kDamagedRelocations;
    if constexpr (std::is_same<Entry, Rela>::value) {
        uint32_t relative = 0, indirect = 0;
        const auto addend = static_cast<uint64_t>(entry.addend);
        if (RelativeTypeOf(header_.machine, &relative) && type == relative &&
            (addend + kAddendSlack < loads_.low || addend > loads_.high + kAddendSlack || !loads_.Readable(addend)))
            return kDamagedRelocations;
        // The loader calls a resolver, and every init and fini array slot.
        if ((IndirectRelativeTypeOf(header_.machine, &indirect) && type == indirect) ||
            (type == relative && InCalledArray(entry.offset))) {
            const Phdr *code = loads_.Holding(addend, 1);
            if (code == nullptr || (code->flags & kExecutable) == 0) return kDamagedRelocations;
        }
    }
    return nullptr;
}

template <typename Entry>
const char *ElfImage::CheckRelocationTable(Addr address, Addr size, uint64_t relative_count, bool in_plt) {
    if (size == 0) return nullptr;
    uint64_t at = 0;
    if (!loads_.FileRange(address, size, &at)) return kDamagedRelocations;
    uint32_t relative_type = 0;
    const bool knows_relative = RelativeTypeOf(header_.machine, &relative_type);
    for (uint64_t index = 0; index < size / sizeof(Entry); ++index) {
        Entry entry;
        if (!file_.Read(at + index * sizeof entry, &entry, sizeof entry)) return kDamagedRelocations;
        if (index < relative_count && knows_relative && RelocType(entry.info) != relative_type)
            return kDamagedRelocations;
        if (const char *damage = CheckTarget(entry)) return damage;
        const uint64_t symbol = RelocSymbol(entry.info);
        const auto type = static_cast<uint32_t>(RelocType(entry.info));
        if (const char *damage = CheckKind(type, symbol, entry.offset, in_plt)) return damage;
        if (type != kRelocNone) targets_.push_back(entry.offset);
        if (symbol == 0) continue;
        if (const char *damage = CheckRelocatedSymbol(symbol)) return damage;
    }
    return nullptr;
}

// The loader asserts that the entry sizes are its own and that the PLT's
// relocations are of one of the two kinds.
// It reads DT_RELA's size and entry size, and the PLT's table and size,
// without looking whether the entries are there.
const char *ElfImage::CheckRelocations() {
    if ((dyn_.has_relaent && dyn_.relaent != sizeof(Rela)) || (dyn_.has_relent && dyn_.relent != sizeof(Rel)))
        return kDamagedRelocations;
    if (dyn_.has_rela && (!dyn_.has_relaent || !dyn_.has_relasz)) return kDamagedRelocations;
    const bool has_plt = dyn_.has_pltrel || dyn_.has_jmprel || dyn_.has_pltrelsz;
    if (has_plt && (!dyn_.has_pltrel || !dyn_.has_jmprel || !dyn_.has_pltrelsz)) return kDamagedRelocations;
    if (dyn_.has_pltrel && dyn_.pltrel != kRela && (kRelaOnly || dyn_.pltrel != kRel)) return kDamagedRelocations;
    // Linkers write whole tables, and a PLT only with entries to relocate.
    const uint64_t plt_entry = dyn_.pltrel == kRel ? sizeof(Rel) : sizeof(Rela);
    if (dyn_.relasz % sizeof(Rela) != 0 || dyn_.relsz % sizeof(Rel) != 0 ||
        (has_plt && (dyn_.pltrelsz == 0 || dyn_.pltrelsz % plt_entry != 0)))
        return kDamagedRelocations;
    if (const char *damage = CheckRelocationTable<Rela>(dyn_.rela, dyn_.relasz, dyn_.relacount, false)) return damage;
    if (const char *damage = CheckRelocationTable<Rel>(dyn_.rel, dyn_.relsz, dyn_.relcount, false)) return damage;
    if (dyn_.pltrelsz != 0) {
        const char *damage = dyn_.pltrel == kRel ? CheckRelocationTable<Rel>(dyn_.jmprel, dyn_.pltrelsz, 0, true)
                                                 : CheckRelocationTable<Rela>(dyn_.jmprel, dyn_.pltrelsz, 0, true);
        if (damage != nullptr) return damage;
    }
    // Linkers write one relocation per place; a second one on a place
    // leaves the place it was meant for unrelocated.
    std::sort(targets_.begin(), targets_.end());
    if (std::adjacent_find(targets_.begin(), targets_.end()) != targets_.end()) return kDamagedRelocations;
    return nullptr;
}

// The loader follows both chains until a next offset of 0, each record where
// the last one says; every record must lie in the file. The offsets only
// move forward, so the walk ends within the file.
const char *ElfImage::CheckVersionNeeds() {
    uint64_t address = dyn_.verneed;
    for (;;) {
        Verneed need;
        uint64_t at = 0;
        if (!loads_.FileRange(address, sizeof need, &at) || !file_.Read(at, &need, sizeof need))
            return kDamagedVersions;
        if (!NameWithin(need.file)) return kDamagedVersions;
        if (!IsNeeded(need.file)) return kUnneededVersion;
        for (uint64_t aux_address = address + need.aux;;) {
            Vernaux aux;
            if (!loads_.FileRange(aux_address, sizeof aux, &at) || !file_.Read(at, &aux, sizeof aux))
                return kDamagedVersions;
            if (!NameWithin(aux.name)) return kDamagedVersions;
            version_count_ = std::max<uint64_t>(version_count_, (aux.other & 0x7fffu) + uint64_t{1});
            if (aux.next == 0) break;
            aux_address += aux.next;
        }
        if (need.next == 0) return nullptr;
        address += need.next;
    }
}

const char *ElfImage::CheckVersionDefinitions() {
    uint64_t address = dyn_.verdef;
    for (;;) {
        Verdef definition;
        Verdaux aux;
        uint64_t at = 0;
        if (!loads_.FileRange(address, sizeof definition, &at) || !file_.Read(at, &definition, sizeof definition))
            return kDamagedVersions;
        if (!loads_.FileRange(address + definition.aux, sizeof aux, &at) || !file_.Read(at, &aux, sizeof aux) ||
            !NameWithin(aux.name))
            return kDamagedVersions;
        version_count_ = std::max<uint64_t>(version_count_, (definition.ndx & 0x7fffu) + uint64_t{1});
        if (definition.next == 0) return nullptr;
        address += definition.next;
    }
}

// The loader sizes its version table by the highest index the two chains
// name, and indexes it with each symbol's versym entry unchecked.
const char *ElfImage::CheckVersions() {
    if (dyn_.has_verneed)
        if (const char *damage = CheckVersionNeeds()) return damage;
    if (dyn_.has_verdef)
        if (const char *damage = CheckVersionDefinitions()) return damage;
    // With a record naming an index past 0 it reads DT_VERSYM unchecked.
    if (version_count_ > 1 && !dyn_.has_versym) return kDamagedVersions;
    if (version_count_ == 1) version_count_ = 2;  // indices 0 and 1 (local, global) need no record
    // Without any record it has no version table, and a symbol's index
    // other than 0 has it read through a null one.
    if (version_count_ == 0) version_count_ = 1;
    return nullptr;
}

// A library is mapped where the loader chooses, so each slot of the init and
// fini arrays it calls holds what a relocation put there: a slot no
// relocation writes (a table cut short, a relocation moved) holds a link-time
// value. Relative relocations packed as DT_RELR are not read here: a file
// with them is taken as relocated.
bool ElfImage::SlotsRelocated(int array) const {
    if (!dyn_.has_array[array] || dyn_.has_relr) return true;
    const uint64_t slots = dyn_.array_sizes[array] / sizeof(Addr);
    if (slots > targets_.size()) return false;
    for (uint64_t slot = 0; slot < slots; ++slot)
        if (!std::binary_search(targets_.begin(), targets_.end(), dyn_.arrays[array] + slot * sizeof(Addr)))
            return false;
    return true;
}

// The loader calls DT_INIT and DT_FINI, and every pointer in the arrays.
// Linkers place the arrays among writable data, since each entry is
// relocated; one in a read-only segment is damage unless the file declares
// text relocations.
const char *ElfImage::CheckInitAndFini() const {
    const Addr calls[2] = {dyn_.init, dyn_.fini};
    const bool has_call[2] = {dyn_.has_init, dyn_.has_fini};
    for (int index = 0; index < 2; ++index) {
        if (!has_call[index]) continue;
        const Phdr *load = loads_.Holding(calls[index], 1);
        if (load == nullptr || (load->flags & kExecutable) == 0) return kDamagedInit;
    }
    const bool text_relocations = dyn_.textrel || (dyn_.flags & kFlagTextRel) != 0;
    for (int index = 0; index < 3; ++index) {
        if (dyn_.has_array[index] && !dyn_.has_array_size[index]) return kDamagedInit;  // it reads the size unchecked
        if (!dyn_.has_array[index] || dyn_.array_sizes[index] == 0) continue;
        const Phdr *load = loads_.Holding(dyn_.arrays[index], dyn_.array_sizes[index]);
        if (load == nullptr || (!text_relocations && (load->flags & kWritable) == 0)) return kDamagedInit;
    }
    for (int index = 1; index < 3; ++index)
        if (!SlotsRelocated(index)) return kUnrelocatedArray;
    return nullptr;
}

// What the loader maps from the file and then runs or reads as it is. It
// clears the memory of a segment past its file bytes, a read-only one too
// (making it writable for the while): code or constants there are lost.
// Linkers give code bytes of its own; an executable segment sharing file
// bytes with another runs what was written as headers, tables or data.
const char *ElfImage::CheckSegmentContents() const {
    for (unsigned index = 0; index < loads_.count; ++index) {
        const Phdr &load = loads_.kept[index];
        if ((load.flags & kWritable) == 0 && load.memsz > load.filesz) return kClearedSegment;
        for (unsigned other = 0; other < index; ++other) {
            const Phdr &before = loads_.kept[other];
            const bool code = ((load.flags | before.flags) & kExecutable) != 0;
            const bool shared = load.filesz != 0 && before.filesz != 0 && load.offset < before.offset + before.filesz &&
                                before.offset < load.offset + load.filesz;
            if (code && shared) return kDamagedHeaders;
        }
    }
    return nullptr;
}

// Every name is looked up, even after one is found: the host asks the loader
// for each, and a damaged chain behind any of them is refused.
Lookup ElfImage::FindAny(const char *const names[], int count) {
    Lookup verdict = Lookup::kAbsent;
    for (int index = 0; index < count; ++index) {
        Lookup found = Find(names[index], GnuHash(names[index]), SysvHash(names[index]));
        if (found == Lookup::kDamaged) return found;
        if (found != Lookup::kAbsent) verdict = Lookup::kDefined;  // defined, or unreadable: the loader decides
    }
    return verdict;
}

ExportVerdict ElfImage::Read(const char *const names[], int count) {
    work_budget_ = kFixedWork + file_.Size() / kBytesPerWork;
    if (!file_.Read(0, &header_, sizeof header_) || std::memcmp(header_.ident, "\177ELF", 4) != 0 ||
        header_.ident[4] != kClass || header_.ident[5] != kData)
        return {ExportStatus::kOtherFormat, nullptr};
    if (const char *damage = ReadLoads())
        return {damage == kShort ? ExportStatus::kTruncated : ExportStatus::kDamaged, damage};
    // The loader makes that range read-only, whatever lies there.
    if (has_relro_ && loads_.Holding(relro_.vaddr, relro_.memsz) == nullptr)
        return {ExportStatus::kDamaged, kDamagedHeaders};
    if (!has_dynamic_) return {ExportStatus::kUnreadable, nullptr};
    if (const char *damage = ReadDynamic()) return {ExportStatus::kDamaged, damage};
    if (!dyn_.has_gnu && !dyn_.has_sysv) return {ExportStatus::kUnreadable, nullptr};
    if (const char *damage = SetUpTables()) return {ExportStatus::kDamaged, damage};
    Lookup found = FindAny(names, count);
    if (found == Lookup::kDamaged) return {ExportStatus::kDamaged, Damage()};
    if (found == Lookup::kAbsent) return {ExportStatus::kDefinesNone, nullptr};
    // Only a file handed to the loader needs the rest sound. With the version
    // table known, the names' chains are walked again, versions checked.
    if (const char *damage = CheckLibraryNames()) return {ExportStatus::kDamaged, damage};
    if (const char *damage = CheckVersions()) return {ExportStatus::kDamaged, damage};
    if (FindAny(names, count) == Lookup::kDamaged) return {ExportStatus::kDamaged, Damage()};
    if (const char *damage = CheckRelocations()) return {ExportStatus::kDamaged, damage};
    if (const char *damage = CheckInitAndFini()) return {ExportStatus::kDamaged, damage};
    if (const char *damage = CheckSegmentContents()) return {ExportStatus::kDamaged, damage};
    return {ExportStatus::kDefinesSome, nullptr};
}

}  // namespace

ExportVerdict ReadElfExports(const ByteSource &file, const char *const names[], int count) {
    return ElfImage(file).Read(names, count);
}

bool MemorySource::Read(uint64_t at, void *into, std::size_t length) const {
    if (at > size_ || length > size_ - at) return false;
    if (length != 0) std::memcpy(into, bytes_ + at, length);
    return true;
}

}  // namespace zqplatform
