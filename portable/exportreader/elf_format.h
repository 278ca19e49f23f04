// The ELF records the export reader reads, for this process's class and byte
// order, written out here so that the reader builds on any platform.
#pragma once

#include <cstdint>

namespace zqelf {

constexpr bool kWide = sizeof(void *) == 8;

#if UINTPTR_MAX > 0xffffffffu
using Addr = uint64_t;
using SWord = int64_t;
struct Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
struct Sym {
    uint32_t name;
    unsigned char info, other;
    uint16_t shndx;
    uint64_t value, size;
};
inline uint64_t RelocSymbol(uint64_t info) { return info >> 32; }
inline uint64_t RelocType(uint64_t info) { return info & 0xffffffffu; }
#else
using Addr = uint32_t;
using SWord = int32_t;
struct Phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Sym {
    uint32_t name, value, size;
    unsigned char info, other;
    uint16_t shndx;
};
inline uint32_t RelocSymbol(uint32_t info) { return info >> 8; }
inline uint32_t RelocType(uint32_t info) { return info & 0xffu; }
#endif

struct Ehdr {
    unsigned char ident[16];
    uint16_t type, machine;
    uint32_t version;
    Addr entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Dyn {
    SWord tag;
    Addr value;
};
struct Rel {
    Addr offset, info;
};
struct Rela {
    Addr offset, info;
    SWord addend;
};
// The version records are alike in both classes.
struct Verneed {
    uint16_t version, count;
    uint32_t file, aux, next;
};
struct Vernaux {
    uint32_t hash;
    uint16_t flags, other;
    uint32_t name, next;
};
struct Verdef {
    uint16_t version, flags, ndx, count;
    uint32_t hash, aux, next;
};
struct Verdaux {
    uint32_t name, next;
};

constexpr unsigned char kClass = kWide ? 2 : 1;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;

constexpr uint32_t kLoad = 1, kDynamic = 2, kRelro = 0x6474e552;
constexpr uint32_t kExecutable = 1, kWritable = 2, kReadable = 4;
constexpr uint16_t kUndefinedSection = 0;

enum Tag : SWord {
    kNull = 0,
    kNeeded = 1,
    kPltRelSize = 2,
    kPltGot = 3,
    kHash = 4,
    kStrTab = 5,
    kSymTab = 6,
    kRela = 7,
    kRelaSize = 8,
    kRelaEnt = 9,
    kStrSize = 10,
    kSymEnt = 11,
    kInit = 12,
    kFini = 13,
    kSoname = 14,
    kRpath = 15,
    kRel = 17,
    kRelSize = 18,
    kRelEnt = 19,
    kPltRel = 20,
    kTextRel = 22,
    kJmpRel = 23,
    kInitArray = 25,
    kFiniArray = 26,
    kInitArraySize = 27,
    kFiniArraySize = 28,
    kRunpath = 29,
    kFlags = 30,
    kPreinitArray = 32,
    kPreinitArraySize = 33,
    kRelr = 36,
    kGnuHash = 0x6ffffef5,
    kVersym = 0x6ffffff0,
    kRelaCount = 0x6ffffff9,
    kRelCount = 0x6ffffffa,
    kVerdef = 0x6ffffffc,
    kVerneed = 0x6ffffffe,
    kAuxiliary = 0x7ffffffd,
    kFilter = 0x7fffffff,
};
constexpr Addr kFlagTextRel = 4;

// The relocation type each machine's loader expects in its counted block of
// relative relocations (it asserts so, ending the process).
inline bool RelativeTypeOf(uint16_t machine, uint32_t *type) {
    switch (machine) {
    case 3: *type = 8; return true;       // i386
    case 62: *type = 8; return true;      // x86-64
    case 40: *type = 23; return true;     // ARM
    case 183: *type = 1027; return true;  // AArch64
    default: return false;
    }
}

// The relocation types each machine's loader takes in the PLT's table (a
// jump slot, a resolver's result, a TLS descriptor), and the type that
// fills a GOT slot with a symbol's address. A jump slot or GOT slot without
// a symbol gets the image's own base address.
struct PltTypes {
    uint32_t jump_slot, indirect, tls_descriptor, global_data;
};
inline bool PltTypesOf(uint16_t machine, PltTypes *types) {
    switch (machine) {
    case 3: *types = {7, 42, 41, 6}; return true;              // i386
    case 62: *types = {7, 37, 36, 6}; return true;             // x86-64
    case 40: *types = {22, 160, 13, 21}; return true;          // ARM
    case 183: *types = {1026, 1032, 1031, 1025}; return true;  // AArch64
    default: return false;
    }
}

// Type 0 is every machine's empty relocation, which the loader skips.
constexpr uint32_t kRelocNone = 0;

// The relocation type whose addend is a resolver function the loader calls
// while it relocates.
inline bool IndirectRelativeTypeOf(uint16_t machine, uint32_t *type) {
    switch (machine) {
    case 3: *type = 42; return true;      // i386
    case 62: *type = 37; return true;     // x86-64
    case 40: *type = 160; return true;    // ARM
    case 183: *type = 1032; return true;  // AArch64
    default: return false;
    }
}

// Machines whose loader takes relocations with explicit addends only, and
// asserts that the PLT's are of that kind.
constexpr bool kRelaOnly =
#if defined(__x86_64__) || defined(__aarch64__)
    true;
#else
    false;
#endif

}  // namespace zqelf
