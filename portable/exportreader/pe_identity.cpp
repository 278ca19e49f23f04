// The PE identity reader: follows the four identity variables of a DLL (PE32
// for x86, PE32+ for x64 and ARM64) to the strings they point to, from the
// file's bytes alone, on every platform.
//
// The linker writes each pointer as its address at the image's preferred
// base and lists the word in the base relocations, which the loader adjusts
// by however far from that base it maps the image: the string's place in
// the image is the word less the preferred base, whatever the base. A word
// the base relocations do not list keeps its value: 0 is a null pointer, and
// anything else is an address only in an image that is never moved (one
// whose relocations were stripped). A word that points into the import
// tables is patched when the DLL's imports are bound (the MinGW runtime
// does this for data imported without dllimport): unknown.
//
// The export directory is searched as GetProcAddress searches it, and the
// base relocations are walked once, each entry matched against the four
// words. Nothing allocates.
#include <algorithm>
#include <cstring>

#include "identity_common.h"

namespace zqplatform {
namespace {

using identity::Little;
using identity::Pointers;

constexpr int kNameCount = 6;
constexpr unsigned kMostSections = 96;
constexpr uint64_t kSectionSize = 40, kExportDirectorySize = 40;
constexpr uint16_t kMachineI386 = 0x14c, kMachineAmd64 = 0x8664, kMachineArm64 = 0xaa64;
constexpr uint16_t kRelocationsStripped = 0x0001, kDll = 0x2000;
constexpr int kExportDirectory = 0, kImportDirectory = 1, kBaseRelocations = 5, kImportAddresses = 12;
constexpr uint64_t kRelocateNone = 0, kRelocate32 = 3, kRelocate64 = 10;

struct Section {
    uint64_t rva, memory, file_bytes, raw_at;
    uint64_t claimed;  // raw bytes the header claims; file_bytes is what the file holds of them
};

struct DataDirectory {
    uint64_t rva = 0, size = 0;
};

class PeIdentityReader {
public:
    PeIdentityReader(const ByteSource &file, const char *const names[kNameCount], ImageIdentity *identity)
        : file_(file), names_(names), identity_(identity) {}
    bool Read();

private:
    bool ReadHeaders(bool *sound);
    bool ReadSections(uint64_t at, unsigned count);
    // The file offset of [rva, rva + length) within one section's file bytes.
    bool FileRange(uint64_t rva, uint64_t length, uint64_t *offset) const;
    const Section *Holding(uint64_t rva) const;
    bool U32(uint64_t rva, uint64_t *value) const;
    void FindNames();
    bool FindName(int name, const unsigned char *directory);
    int CompareName(uint64_t rva, const char *wanted, bool *readable) const;
    bool WalkRelocations();
    void Match(uint64_t place, uint64_t type);
    void SettleField(int index);
    bool InImports(uint64_t rva) const;

    const ByteSource &file_;
    const char *const *names_;
    ImageIdentity *identity_;
    bool wide_ = false, fixed_ = false;
    uint64_t image_base_ = 0;
    DataDirectory directories_[16];
    Section sections_[kMostSections];
    unsigned section_count_ = 0;
    Pointers pointers_;
};

// The format names a file from its machine and optional header's magic; a
// machine and magic that do not belong together are no image the reader knows.
bool PeIdentityReader::ReadHeaders(bool *sound) {
    unsigned char raw[24];
    uint64_t nt = 0, magic = 0;
    if (!file_.Read(0, raw, 2) || Little(raw, 2) != 0x5a4d || !identity::ReadLittle(file_, 0x3c, 4, &nt)) return false;
    if (!file_.Read(nt, raw, 24) || std::memcmp(raw, "PE\0\0", 4) != 0) return false;
    const uint64_t machine = Little(raw + 4, 2), section_count = Little(raw + 6, 2);
    const uint64_t optional_size = Little(raw + 20, 2), characteristics = Little(raw + 22, 2);
    const uint64_t optional = nt + 24;
    if ((characteristics & kDll) == 0 || !identity::ReadLittle(file_, optional, 2, &magic)) return false;
    wide_ = magic == 0x20b;
    using identity::Machine;
    Machine own = Machine::kOther;
    const char *format = nullptr;
    if (!wide_ && magic == 0x10b && machine == kMachineI386) own = Machine::kX86, format = "PE32 x86";
    if (wide_ && machine == kMachineAmd64) own = Machine::kX64, format = "PE32+ x86-64";
    if (wide_ && machine == kMachineArm64) own = Machine::kArm64, format = "PE32+ ARM64";
    if (format == nullptr) return false;
    identity::Clear(identity_, format, identity::kOwnFormatIsPe && own == identity::kOwnMachine);
    fixed_ = (characteristics & kRelocationsStripped) != 0;
    uint64_t count = 0;
    const uint64_t directories_at = wide_ ? 112 : 96;
    *sound = identity::ReadLittle(file_, optional + (wide_ ? 24 : 28), wide_ ? 8 : 4, &image_base_) &&
             identity::ReadLittle(file_, optional + directories_at - 4, 4, &count) &&
             ReadSections(optional + optional_size, static_cast<unsigned>(section_count));
    for (uint64_t index = 0; *sound && index < std::min<uint64_t>(count, 16); ++index) {
        const uint64_t at = directories_at + index * 8;
        if (at + 8 > optional_size || !file_.Read(optional + at, raw, 8)) break;
        directories_[index].rva = Little(raw, 4);
        directories_[index].size = Little(raw + 4, 4);
    }
    return true;
}

bool PeIdentityReader::ReadSections(uint64_t at, unsigned count) {
    if (count > kMostSections) return false;
    for (unsigned index = 0; index < count; ++index) {
        unsigned char raw[kSectionSize];
        if (!file_.Read(at + index * kSectionSize, raw, sizeof raw)) return false;
        Section &section = sections_[section_count_++];
        const uint64_t virtual_size = Little(raw + 8, 4), raw_size = Little(raw + 16, 4);
        section.rva = Little(raw + 12, 4);
        section.raw_at = Little(raw + 20, 4);
        // The loader maps the section's raw bytes up to its size in memory
        // and clears the rest; only bytes the file holds are data.
        section.memory = virtual_size != 0 ? virtual_size : raw_size;
        section.claimed = std::min(raw_size, section.memory);
        const uint64_t size = file_.Size();
        section.file_bytes = section.raw_at > size ? 0 : std::min(section.claimed, size - section.raw_at);
    }
    return true;
}

const Section *PeIdentityReader::Holding(uint64_t rva) const {
    for (unsigned index = 0; index < section_count_; ++index) {
        const Section &section = sections_[index];
        if (rva >= section.rva && rva - section.rva < section.memory) return &section;
    }
    return nullptr;
}

bool PeIdentityReader::FileRange(uint64_t rva, uint64_t length, uint64_t *offset) const {
    for (unsigned index = 0; index < section_count_; ++index) {
        const Section &section = sections_[index];
        if (rva < section.rva || rva - section.rva > section.file_bytes) continue;
        if (length > section.file_bytes - (rva - section.rva)) continue;
        *offset = section.raw_at + (rva - section.rva);
        return true;
    }
    return false;
}

bool PeIdentityReader::U32(uint64_t rva, uint64_t *value) const {
    uint64_t at = 0;
    return FileRange(rva, 4, &at) && identity::ReadLittle(file_, at, 4, value);
}

// How the name at rva sorts against wanted (as strcmp would); *readable
// false when it does not end inside its section's bytes before it differs.
int PeIdentityReader::CompareName(uint64_t rva, const char *wanted, bool *readable) const {
    *readable = false;
    const std::size_t length = std::strlen(wanted) + 1;
    char text[32];
    const Section *section = Holding(rva);
    if (section == nullptr || rva - section->rva >= section->file_bytes || length > sizeof text) return 0;
    const std::size_t room =
        static_cast<std::size_t>(std::min<uint64_t>(length, section->file_bytes - (rva - section->rva)));
    if (!file_.Read(section->raw_at + (rva - section->rva), text, room)) return 0;
    for (std::size_t index = 0; index < room; ++index) {
        const auto letter = static_cast<unsigned char>(text[index]);
        const auto expected = static_cast<unsigned char>(wanted[index]);
        if (letter != expected || letter == 0) {
            *readable = true;
            return letter < expected ? -1 : letter > expected ? 1 : 0;
        }
    }
    return 0;
}

// Binary search over the sorted names, as the loader's own; a forwarded
// export (its address inside the directory) is another library's.
bool PeIdentityReader::FindName(int name, const unsigned char *directory) {
    const uint64_t function_count = Little(directory + 20, 4), name_count = Little(directory + 24, 4);
    const uint64_t functions = Little(directory + 28, 4), names = Little(directory + 32, 4);
    const uint64_t ordinals = Little(directory + 36, 4);
    uint64_t low = 0, high = name_count;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        uint64_t rva = 0, ordinal_at = 0, ordinal = 0, address = 0;
        bool readable = false;
        if (!U32(names + middle * 4, &rva)) return false;
        const int order = CompareName(rva, names_[name], &readable);
        if (!readable) return false;
        if (order < 0) low = middle + 1;
        if (order > 0) high = middle;
        if (order != 0) continue;
        if (!FileRange(ordinals + middle * 2, 2, &ordinal_at) || !identity::ReadLittle(file_, ordinal_at, 2, &ordinal))
            return false;
        if (ordinal >= function_count || !U32(functions + ordinal * 4, &address)) return false;
        const DataDirectory &exports = directories_[kExportDirectory];
        if (address == 0 || (address >= exports.rva && address - exports.rva < exports.size)) return true;
        identity_->exports |= 1u << name;
        if (name < kIdentityFieldCount) pointers_.address[name] = address, pointers_.defined[name] = true;
        return true;
    }
    return true;
}

void PeIdentityReader::FindNames() {
    const DataDirectory &exports = directories_[kExportDirectory];
    uint64_t at = 0;
    unsigned char directory[kExportDirectorySize];
    if (exports.rva == 0 || !FileRange(exports.rva, sizeof directory, &at) ||
        !file_.Read(at, directory, sizeof directory))
        return;
    for (int name = 0; name < kNameCount; ++name) {
        if (FindName(name, directory)) continue;
        // A damaged directory: nothing found through it counts.
        identity_->exports = 0;
        for (bool &defined : pointers_.defined) defined = false;
        return;
    }
}

void PeIdentityReader::Match(uint64_t place, uint64_t type) {
    if (type == kRelocateNone) return;
    const uint64_t word = wide_ ? 8 : 4, length = type == kRelocate64 ? 8 : type == kRelocate32 ? 4 : 2;
    const int partial = pointers_.Overlapping(place, length, word);
    if (partial >= 0) pointers_.unknown[partial] = true;
    const int index = pointers_.At(place);
    if (index < 0) return;
    if (type != (wide_ ? kRelocate64 : kRelocate32)) {
        pointers_.unknown[index] = true;
        return;
    }
    pointers_.Relocate(index, 0);
}

// Blocks of a page's address, the block's size, then 16-bit entries: the
// type in the top four bits, the offset in the page below them.
bool PeIdentityReader::WalkRelocations() {
    const DataDirectory &relocations = directories_[kBaseRelocations];
    if (relocations.rva == 0 || relocations.size == 0) return true;
    uint64_t at = 0;
    if (!FileRange(relocations.rva, relocations.size, &at)) return false;
    for (uint64_t block = 0; block + 8 <= relocations.size;) {
        unsigned char head[8];
        if (!file_.Read(at + block, head, sizeof head)) return false;
        const uint64_t page = Little(head, 4), size = Little(head + 4, 4);
        if (size < 8 || size > relocations.size - block) return false;
        unsigned char batch[512];
        for (uint64_t first = 8; first + 2 <= size; first += sizeof batch) {
            const std::size_t taken =
                static_cast<std::size_t>(std::min<uint64_t>(sizeof batch, (size - first) & ~1ull));
            if (!file_.Read(at + block + first, batch, taken)) return false;
            for (std::size_t entry = 0; entry < taken; entry += 2) {
                const uint64_t value = Little(batch + entry, 2);
                Match(page + (value & 0xfff), value >> 12);
            }
        }
        block += size;
    }
    return true;
}

bool PeIdentityReader::InImports(uint64_t rva) const {
    for (int table : {kImportDirectory, kImportAddresses}) {
        const DataDirectory &imports = directories_[table];
        if (imports.size != 0 && rva >= imports.rva && rva - imports.rva < imports.size) return true;
    }
    return false;
}

void PeIdentityReader::SettleField(int index) {
    IdentityField &field = identity_->fields[index];
    field.state = IdentityFieldState::kUnknown;
    if (!pointers_.defined[index] || pointers_.unknown[index]) return;
    const uint64_t place = pointers_.address[index], word = wide_ ? 8 : 4;
    const Section *section = Holding(place);
    if (section == nullptr || word > section->memory - (place - section->rva)) return;
    unsigned char raw[8] = {};
    uint64_t at = 0;
    // Past the section's raw bytes the loader clears memory: the word is 0.
    // Bytes claimed but missing from a file cut short are not known.
    if (place - section->rva < section->claimed && (!FileRange(place, word, &at) || !file_.Read(at, raw, word))) return;
    const uint64_t stored = Little(raw, static_cast<int>(word));
    if (stored == 0 && !pointers_.relocated[index]) {
        field.state = IdentityFieldState::kNull;
        return;
    }
    if ((!pointers_.relocated[index] && !fixed_) || stored < image_base_) return;
    const uint64_t rva = stored - image_base_;
    const Section *target = Holding(rva);
    if (target == nullptr || InImports(rva) || rva - target->rva >= target->file_bytes) return;
    identity::ReadText(file_, target->raw_at + (rva - target->rva), target->file_bytes - (rva - target->rva), &field);
}

bool PeIdentityReader::Read() {
    bool sound = false;
    if (!ReadHeaders(&sound)) return false;
    if (!sound) return true;
    FindNames();
    if (!WalkRelocations()) return true;
    for (int index = 0; index < kIdentityFieldCount; ++index) SettleField(index);
    return true;
}

}  // namespace

bool ReadPeIdentity(const ByteSource &file, const char *const names[6], ImageIdentity *identity) {
    return PeIdentityReader(file, names, identity).Read();
}

}  // namespace zqplatform
