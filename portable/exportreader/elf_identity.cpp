// The ELF identity reader: follows the four identity variables of an ELF
// library of either class (x86-64, i386, AArch64; little-endian) to the
// strings they point to, as the loader would set them, from the file's bytes
// alone. Fields are read at the format's own offsets, so a file of any of
// these machines is read on every platform.
//
// A variable's value after loading is its word in the file changed by the
// relocations that name its address: a relative one (RELA's addend, REL's
// or packed RELR's word in place) gives an address in the image, whose
// string is read from the file's loadable bytes. A relocation of any other
// kind (against a symbol, an indirect function) is run-time work: the field
// is unknown. A word no relocation names is left as it is by the loader: 0
// is a null pointer; anything else cannot be an address in an image the
// loader places where it likes, so that field is unknown too.
//
// Each relocation table is walked once, each entry matched against the four
// addresses; the symbol tables are read through the hash table the loader
// uses, or, without one, by one walk of the dynamic symbols. Nothing
// allocates: tables are read in small batches into the stack.
#include <algorithm>
#include <cstring>

#include "identity_common.h"

namespace zqplatform {
namespace {

using identity::Little;
using identity::Pointers;

constexpr unsigned kMostLoadSegments = 64;
// A chain longer than this, or than its table, is damage.
constexpr uint32_t kLongestChain = 1u << 20;
constexpr int kNameCount = 6;
// Longer than any of the six names with its terminator.
constexpr std::size_t kNameRoom = 32;

constexpr uint32_t kLoad = 1, kDynamicSegment = 2;
constexpr uint16_t kSharedObject = 3;
constexpr uint16_t kMachineI386 = 3, kMachineX8664 = 62, kMachineAArch64 = 183;

enum Tag : uint64_t {
    kNull = 0,
    kPltRelSize = 2,
    kHash = 4,
    kStrTab = 5,
    kSymTab = 6,
    kRela = 7,
    kRelaSize = 8,
    kStrSize = 10,
    kRel = 17,
    kRelSize = 18,
    kPltRel = 20,
    kJmpRel = 23,
    kRelrSize = 35,
    kRelr = 36,
    kGnuHash = 0x6ffffef5,
};

// The record layouts of one class.
struct Layout {
    int word;  // 4 or 8
    uint64_t phentsize, dynsize, symsize, relsize, relasize;
};
constexpr Layout kLayout32 = {4, 32, 8, 16, 8, 12};
constexpr Layout kLayout64 = {8, 56, 16, 24, 16, 24};

struct Segment {
    uint64_t offset, vaddr, filesz, memsz;
    uint64_t claimed;  // file bytes the header claims; filesz is what the file holds of them
};

struct Dynamic {
    uint64_t symtab = 0, strtab = 0, strsz = 0, gnu_hash = 0, sysv_hash = 0;
    uint64_t rela = 0, relasz = 0, rel = 0, relsz = 0, jmprel = 0, pltrelsz = 0, pltrel = 0, relr = 0, relrsz = 0;
    bool has_symtab = false, has_strtab = false, has_gnu = false, has_sysv = false;
};

class ElfIdentityReader {
public:
    ElfIdentityReader(const ByteSource &file, const char *const names[kNameCount], ImageIdentity *identity)
        : file_(file), names_(names), identity_(identity) {}

    bool Read();

private:
    bool ReadHeader();
    bool ReadSegments();
    bool ReadDynamic();
    void FindNames();
    bool FindGnu();
    bool FindSysv();
    void FindByWalking();
    bool Visit(uint64_t index, int wanted);
    void Found(int name, uint64_t value);
    bool ReadRelocations();
    bool WalkTable(uint64_t address, uint64_t size, uint64_t entry_size, bool with_addend);
    void Apply(uint64_t place, uint64_t info, const unsigned char *addend);
    bool WalkPacked();
    void ApplyPacked(uint64_t place);
    void Settle();
    void SettleField(int index);

    uint64_t Word(const unsigned char *raw) const { return Little(raw, layout_.word); }
    // The file offset of [address, address + length) in one segment's file bytes.
    bool FileRange(uint64_t address, uint64_t length, uint64_t *offset) const;
    // The segment whose memory holds address, or nullptr.
    const Segment *Holding(uint64_t address) const;
    bool ReadAt(uint64_t address, void *into, uint64_t length) const;

    const ByteSource &file_;
    const char *const *names_;
    ImageIdentity *identity_;
    Layout layout_ = kLayout64;
    uint16_t machine_ = 0;
    uint32_t relative_type_ = 0;
    uint64_t phoff_ = 0;
    uint16_t phnum_ = 0;
    bool sound_header_ = false;
    Segment loads_[kMostLoadSegments];
    unsigned load_count_ = 0;
    uint64_t dynamic_offset_ = 0, dynamic_size_ = 0;
    bool has_dynamic_ = false;
    Dynamic dyn_;
    uint64_t symtab_at_ = 0, strtab_at_ = 0, symbol_room_ = 0;
    Pointers pointers_;
};

bool ElfIdentityReader::FileRange(uint64_t address, uint64_t length, uint64_t *offset) const {
    for (unsigned index = 0; index < load_count_; ++index) {
        const Segment &load = loads_[index];
        if (address < load.vaddr || address - load.vaddr > load.filesz) continue;
        if (length > load.filesz - (address - load.vaddr)) continue;
        *offset = load.offset + (address - load.vaddr);
        return true;
    }
    return false;
}

const Segment *ElfIdentityReader::Holding(uint64_t address) const {
    for (unsigned index = 0; index < load_count_; ++index) {
        const Segment &load = loads_[index];
        if (address >= load.vaddr && address - load.vaddr < load.memsz) return &load;
    }
    return nullptr;
}

bool ElfIdentityReader::ReadAt(uint64_t address, void *into, uint64_t length) const {
    uint64_t at = 0;
    return FileRange(address, length, &at) && file_.Read(at, into, static_cast<std::size_t>(length));
}

// Only a shared object of a known class and machine is read; its format
// names it even when the rest of it turns out damaged.
bool ElfIdentityReader::ReadHeader() {
    unsigned char header[64];
    if (!file_.Read(0, header, 52) || std::memcmp(header, "\177ELF", 4) != 0 || header[5] != 1) return false;
    const bool wide = header[4] == 2;
    if (header[4] != 1 && !wide) return false;
    if (wide && !file_.Read(0, header, 64)) return false;
    layout_ = wide ? kLayout64 : kLayout32;
    machine_ = static_cast<uint16_t>(Little(header + 18, 2));
    if (Little(header + 16, 2) != kSharedObject) return false;
    using identity::Machine;
    Machine machine = Machine::kOther;
    const char *format = nullptr;
    if (wide && machine_ == kMachineX8664) machine = Machine::kX64, format = "ELF 64-bit x86-64", relative_type_ = 8;
    if (wide && machine_ == kMachineAArch64)
        machine = Machine::kArm64, format = "ELF 64-bit AArch64", relative_type_ = 1027;
    if (!wide && machine_ == kMachineI386) machine = Machine::kX86, format = "ELF 32-bit i386", relative_type_ = 8;
    if (format == nullptr) return false;
    identity::Clear(identity_, format, !identity::kOwnFormatIsPe && machine == identity::kOwnMachine);
    phoff_ = wide ? Little(header + 32, 8) : Little(header + 28, 4);
    phnum_ = static_cast<uint16_t>(Little(header + (wide ? 56 : 44), 2));
    sound_header_ = Little(header + (wide ? 54 : 42), 2) == layout_.phentsize;
    return true;
}

// The program headers are read in batches, as the dynamic section is.
bool ElfIdentityReader::ReadSegments() {
    const bool wide = layout_.word == 8;
    const uint64_t file_size = file_.Size();
    unsigned char batch[560];
    const unsigned per_batch = static_cast<unsigned>(sizeof batch / layout_.phentsize);
    for (unsigned index = 0; index < phnum_; ++index) {
        const unsigned in_batch = index % per_batch;
        if (in_batch == 0) {
            const unsigned taken = std::min<unsigned>(per_batch, phnum_ - index);
            if (!file_.Read(phoff_ + index * layout_.phentsize, batch,
                            static_cast<std::size_t>(taken * layout_.phentsize)))
                return false;
        }
        const unsigned char *raw = batch + in_batch * layout_.phentsize;
        const uint64_t type = Little(raw, 4);
        Segment segment;
        segment.offset = wide ? Little(raw + 8, 8) : Little(raw + 4, 4);
        segment.vaddr = wide ? Little(raw + 16, 8) : Little(raw + 8, 4);
        segment.filesz = wide ? Little(raw + 32, 8) : Little(raw + 16, 4);
        segment.memsz = wide ? Little(raw + 40, 8) : Little(raw + 20, 4);
        // Only bytes the file holds count as loadable data.
        segment.claimed = std::min(segment.filesz, segment.memsz);
        segment.filesz = std::min(segment.claimed, file_size - std::min(segment.offset, file_size));
        if (type == kLoad && load_count_ < kMostLoadSegments) loads_[load_count_++] = segment;
        if (type == kDynamicSegment) {
            dynamic_offset_ = segment.offset;
            dynamic_size_ = segment.filesz;
            has_dynamic_ = true;
        }
    }
    return has_dynamic_;
}

bool ElfIdentityReader::ReadDynamic() {
    unsigned char batch[512];
    const uint64_t entry = layout_.dynsize, per_batch = sizeof batch / entry;
    const uint64_t count = dynamic_size_ / entry;
    for (uint64_t first = 0; first < count; first += per_batch) {
        const uint64_t taken = std::min(per_batch, count - first);
        if (!file_.Read(dynamic_offset_ + first * entry, batch, static_cast<std::size_t>(taken * entry))) return false;
        for (uint64_t index = 0; index < taken; ++index) {
            const unsigned char *raw = batch + index * entry;
            const uint64_t tag = Word(raw), value = Word(raw + layout_.word);
            switch (tag) {
            case kNull:
                first = count;
                index = taken;
                break;
            case kSymTab: dyn_.symtab = value, dyn_.has_symtab = true; break;
            case kStrTab: dyn_.strtab = value, dyn_.has_strtab = true; break;
            case kStrSize: dyn_.strsz = value; break;
            case kGnuHash: dyn_.gnu_hash = value, dyn_.has_gnu = true; break;
            case kHash: dyn_.sysv_hash = value, dyn_.has_sysv = true; break;
            case kRela: dyn_.rela = value; break;
            case kRelaSize: dyn_.relasz = value; break;
            case kRel: dyn_.rel = value; break;
            case kRelSize: dyn_.relsz = value; break;
            case kJmpRel: dyn_.jmprel = value; break;
            case kPltRelSize: dyn_.pltrelsz = value; break;
            case kPltRel: dyn_.pltrel = value; break;
            case kRelr: dyn_.relr = value; break;
            case kRelrSize: dyn_.relrsz = value; break;
            default: break;
            }
        }
    }
    if (!dyn_.has_symtab || !dyn_.has_strtab || dyn_.strsz == 0) return false;
    if (!FileRange(dyn_.strtab, dyn_.strsz, &strtab_at_) || !FileRange(dyn_.symtab, 0, &symtab_at_)) return false;
    for (unsigned index = 0; index < load_count_; ++index) {
        const Segment &load = loads_[index];
        if (dyn_.symtab >= load.vaddr && dyn_.symtab - load.vaddr <= load.filesz)
            symbol_room_ = (load.filesz - (dyn_.symtab - load.vaddr)) / layout_.symsize;
    }
    return true;
}

// The symbol at index when it is the wanted name (or, with wanted -1, any of
// the six), defined and global: its bit set and, for the four variables,
// its address kept. false when it cannot be read.
bool ElfIdentityReader::Visit(uint64_t index, int wanted) {
    unsigned char raw[24];
    if (index >= symbol_room_ ||
        !file_.Read(symtab_at_ + index * layout_.symsize, raw, static_cast<std::size_t>(layout_.symsize)))
        return false;
    const bool wide = layout_.word == 8;
    const uint64_t name = Little(raw, 4);
    const unsigned char info = raw[wide ? 4 : 12];
    const uint64_t section = Little(raw + (wide ? 6 : 14), 2);
    const uint64_t value = wide ? Little(raw + 8, 8) : Little(raw + 4, 4);
    if (section == 0 || (info >> 4) == 0 || name >= dyn_.strsz) return true;
    char text[kNameRoom];
    const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(sizeof text, dyn_.strsz - name));
    if (!file_.Read(strtab_at_ + name, text, length)) return false;
    for (int candidate = 0; candidate < kNameCount; ++candidate) {
        if (wanted >= 0 && candidate != wanted) continue;
        const std::size_t size = std::strlen(names_[candidate]) + 1;
        if (size <= length && std::memcmp(text, names_[candidate], size) == 0) Found(candidate, value);
    }
    return true;
}

void ElfIdentityReader::Found(int name, uint64_t value) {
    identity_->exports |= 1u << name;
    if (name >= kIdentityFieldCount) return;
    pointers_.address[name] = value;
    pointers_.defined[name] = true;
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
        const uint32_t high = hash & 0xf0000000u;
        if (high != 0) hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

// The GNU table, read as the loader reads it: bloom filter, bucket, then the
// chain until the word that ends it, which must lie in the file.
bool ElfIdentityReader::FindGnu() {
    unsigned char head[16];
    if (!ReadAt(dyn_.gnu_hash, head, sizeof head)) return false;
    const uint64_t buckets = Little(head, 4), first = Little(head + 4, 4), bloom_words = Little(head + 8, 4);
    const uint32_t shift = static_cast<uint32_t>(Little(head + 12, 4));
    const uint64_t word = static_cast<uint64_t>(layout_.word);
    if (buckets == 0 || bloom_words == 0 || (bloom_words & (bloom_words - 1)) != 0) return false;
    const uint64_t bloom_at = dyn_.gnu_hash + 16, buckets_at = bloom_at + bloom_words * word;
    const uint64_t chains_at = buckets_at + buckets * 4;
    const uint32_t bits = static_cast<uint32_t>(word * 8);
    for (int name = 0; name < kNameCount; ++name) {
        const uint32_t hash = GnuHash(names_[name]);
        unsigned char raw[8];
        if (!ReadAt(bloom_at + ((hash / bits) & (bloom_words - 1)) * word, raw, word)) return false;
        const uint64_t mask = (uint64_t{1} << (hash % bits)) | (uint64_t{1} << ((hash >> (shift % 32)) % bits));
        if ((Little(raw, layout_.word) & mask) != mask) continue;
        if (!ReadAt(buckets_at + (hash % buckets) * 4, raw, 4)) return false;
        uint64_t index = Little(raw, 4);
        if (index == 0 || index < first) continue;
        for (uint32_t step = 0;; ++step, ++index) {
            if (step == kLongestChain || !ReadAt(chains_at + (index - first) * 4, raw, 4)) return false;
            const uint32_t chain_hash = static_cast<uint32_t>(Little(raw, 4));
            if ((chain_hash | 1) == (hash | 1) && !Visit(index, name)) return false;
            if ((chain_hash & 1) != 0) break;
        }
    }
    return true;
}

bool ElfIdentityReader::FindSysv() {
    unsigned char raw[8];
    if (!ReadAt(dyn_.sysv_hash, raw, 8)) return false;
    const uint64_t buckets = Little(raw, 4), chains = Little(raw + 4, 4);
    if (buckets == 0) return false;
    symbol_room_ = std::min(symbol_room_, chains);
    const uint64_t buckets_at = dyn_.sysv_hash + 8, chains_at = buckets_at + buckets * 4;
    // A chain that visits more links than there are symbols loops; the
    // count the table claims is no bound, the file's symbols are.
    const uint64_t most_links = std::min<uint64_t>(symbol_room_, kLongestChain);
    for (int name = 0; name < kNameCount; ++name) {
        if (!ReadAt(buckets_at + (SysvHash(names_[name]) % buckets) * 4, raw, 4)) return false;
        for (uint64_t index = Little(raw, 4), links = 0; index != 0; ++links) {
            if (links >= most_links || index >= chains) return false;
            if (!Visit(index, name) || !ReadAt(chains_at + index * 4, raw, 4)) return false;
            index = Little(raw, 4);
        }
    }
    return true;
}

// Without a hash table, one walk of the symbols up to the string table (which
// linkers place right after them) or the end of their segment's bytes.
void ElfIdentityReader::FindByWalking() {
    uint64_t count = symbol_room_;
    if (dyn_.strtab > dyn_.symtab) count = std::min(count, (dyn_.strtab - dyn_.symtab) / layout_.symsize);
    for (uint64_t index = 1; index < count; ++index)
        if (!Visit(index, -1)) return;
}

// A damaged table leaves what it has not yet found unfound: no name counts
// as exported and no field is known through it.
void ElfIdentityReader::FindNames() {
    const bool read = dyn_.has_gnu ? FindGnu() : dyn_.has_sysv ? FindSysv() : (FindByWalking(), true);
    if (read) return;
    identity_->exports = 0;
    for (bool &defined : pointers_.defined) defined = false;
}

// A relocation at place: relative ones settle the word's value; any other
// kind (a symbol's address, an indirect function, ...) is run-time work.
void ElfIdentityReader::Apply(uint64_t place, uint64_t info, const unsigned char *addend) {
    const uint64_t width = static_cast<uint64_t>(layout_.word);
    const int partial = pointers_.Overlapping(place, width, width);
    if (partial >= 0) pointers_.unknown[partial] = true;
    const int index = pointers_.At(place);
    if (index < 0) return;
    const uint64_t type = layout_.word == 8 ? (info & 0xffffffffu) : (info & 0xffu);
    if (type == 0) return;  // none: padding
    if (type != relative_type_) {
        pointers_.unknown[index] = true;
        return;
    }
    unsigned char in_place[8];
    if (addend == nullptr) {
        if (!ReadAt(place, in_place, width)) {
            pointers_.unknown[index] = true;
            return;
        }
        addend = in_place;
    }
    pointers_.Relocate(index, Word(addend));
}

bool ElfIdentityReader::WalkTable(uint64_t address, uint64_t size, uint64_t entry_size, bool with_addend) {
    if (size == 0) return true;
    uint64_t at = 0;
    if (!FileRange(address, size, &at)) return false;
    unsigned char batch[480];
    const uint64_t per_batch = sizeof batch / entry_size, count = size / entry_size;
    for (uint64_t first = 0; first < count; first += per_batch) {
        const uint64_t taken = std::min(per_batch, count - first);
        if (!file_.Read(at + first * entry_size, batch, static_cast<std::size_t>(taken * entry_size))) return false;
        for (uint64_t index = 0; index < taken; ++index) {
            const unsigned char *raw = batch + index * entry_size;
            Apply(Word(raw), Word(raw + layout_.word), with_addend ? raw + 2 * layout_.word : nullptr);
        }
    }
    return true;
}

void ElfIdentityReader::ApplyPacked(uint64_t place) {
    const uint64_t width = static_cast<uint64_t>(layout_.word);
    const int partial = pointers_.Overlapping(place, width, width);
    if (partial >= 0) pointers_.unknown[partial] = true;
    const int index = pointers_.At(place);
    if (index < 0) return;
    unsigned char in_place[8];
    if (!ReadAt(place, in_place, width)) pointers_.unknown[index] = true;
    else pointers_.Relocate(index, Word(in_place));
}

// Packed relative relocations: an even word is an address relocated; an odd
// one a bitmap of the next 8 * width - 1 words from where the last left off.
// Each word is matched against the four addresses, not expanded.
bool ElfIdentityReader::WalkPacked() {
    if (dyn_.relrsz == 0) return true;
    uint64_t at = 0;
    if (!FileRange(dyn_.relr, dyn_.relrsz, &at)) return false;
    const uint64_t width = static_cast<uint64_t>(layout_.word), span = (width * 8 - 1) * width;
    unsigned char batch[512];
    const uint64_t per_batch = sizeof batch / width, count = dyn_.relrsz / width;
    uint64_t next = 0;
    for (uint64_t first = 0; first < count; first += per_batch) {
        const uint64_t taken = std::min(per_batch, count - first);
        if (!file_.Read(at + first * width, batch, static_cast<std::size_t>(taken * width))) return false;
        for (uint64_t index = 0; index < taken; ++index) {
            const uint64_t entry = Word(batch + index * width);
            if ((entry & 1) == 0) {
                ApplyPacked(entry);
                next = entry + width;
                continue;
            }
            for (int field = 0; field < kIdentityFieldCount; ++field) {
                const uint64_t place = pointers_.address[field];
                if (!pointers_.defined[field] || place < next || place - next >= span) continue;
                if ((place - next) % width != 0) pointers_.unknown[field] = true;  // bits cover aligned words only
                else if (((entry >> 1) >> ((place - next) / width)) & 1) ApplyPacked(place);
            }
            next += span;
        }
    }
    return true;
}

bool ElfIdentityReader::ReadRelocations() {
    const bool plt_with_addend = dyn_.pltrel == kRela;
    if (dyn_.pltrelsz != 0 && dyn_.pltrel != kRela && dyn_.pltrel != kRel) return false;
    return WalkTable(dyn_.rela, dyn_.relasz, layout_.relasize, true) &&
           WalkTable(dyn_.rel, dyn_.relsz, layout_.relsize, false) &&
           WalkTable(dyn_.jmprel, dyn_.pltrelsz, plt_with_addend ? layout_.relasize : layout_.relsize,
                     plt_with_addend) &&
           WalkPacked();
}

void ElfIdentityReader::SettleField(int index) {
    IdentityField &field = identity_->fields[index];
    field.state = IdentityFieldState::kUnknown;
    if (!pointers_.defined[index] || pointers_.unknown[index]) return;
    const uint64_t place = pointers_.address[index], width = static_cast<uint64_t>(layout_.word);
    uint64_t value = 0;
    if (pointers_.relocated[index]) {
        value = pointers_.value[index];
    } else {
        const Segment *load = Holding(place);
        if (load == nullptr || width > load->memsz - (place - load->vaddr)) return;
        unsigned char raw[8] = {};
        // Past the segment's file bytes the loader clears memory: the word
        // is 0. Bytes claimed but missing from a file cut short are not known.
        if (place - load->vaddr < load->claimed && !ReadAt(place, raw, width)) return;
        if (Word(raw) != 0) return;  // an address no relocation fixes
        field.state = IdentityFieldState::kNull;
        return;
    }
    for (unsigned segment = 0; segment < load_count_; ++segment) {
        const Segment &load = loads_[segment];
        if (value < load.vaddr || value - load.vaddr >= load.filesz) continue;
        identity::ReadText(file_, load.offset + (value - load.vaddr), load.filesz - (value - load.vaddr), &field);
        return;
    }
}

void ElfIdentityReader::Settle() {
    for (int index = 0; index < kIdentityFieldCount; ++index) SettleField(index);
}

bool ElfIdentityReader::Read() {
    if (!ReadHeader()) return false;
    if (!sound_header_ || !ReadSegments() || !ReadDynamic()) return true;
    FindNames();
    if (!ReadRelocations()) return true;
    Settle();
    return true;
}

}  // namespace

bool ReadElfIdentity(const ByteSource &file, const char *const names[6], ImageIdentity *identity) {
    return ElfIdentityReader(file, names, identity).Read();
}

}  // namespace zqplatform
