// The PE export reader: reads the export directory of a PE image built for
// this process's pointer size, as GetProcAddress reads it, field by field at
// the format's own offsets (little-endian on every platform).
//
// A name is found by binary search over the sorted name table, then its
// ordinal and address; an address inside the export directory forwards the
// name to another library and does not count. A directory without names
// defines none of them: a library exporting by ordinal only is never mapped.
//
// GetProcAddress trusts the directory: a name pointer, an ordinal or a
// forwarder string out of place has it read astray inside the host. So a
// file handed to the loader has its whole directory checked: the directory
// and its three arrays lie in the file's sections, every name pointer leads
// to a name ended inside its section, every ordinal indexes the address
// array, and every forwarder string ends inside the directory.
#include <cstring>

#include "zqplatform/exportreader.h"

namespace zqplatform {
namespace {

constexpr const char *kDamagedDirectory = "damaged export directory";
constexpr const char *kDamagedName = "export name outside the file";
constexpr const char *kDamagedOrdinal = "export ordinal outside the address table";
constexpr const char *kDamagedForwarder = "forwarder outside the export directory";
constexpr const char *kDamagedHeaders = "damaged section table";

constexpr uint16_t kOptionalMagic = sizeof(void *) == 8 ? 0x20b : 0x10b;
// Offsets in the optional header of the directory count and the directories.
constexpr uint64_t kDirectoryCountAt = sizeof(void *) == 8 ? 108 : 92;
constexpr uint64_t kDirectoriesAt = sizeof(void *) == 8 ? 112 : 96;
constexpr uint64_t kFileHeaderSize = 20, kSectionSize = 40, kExportDirectorySize = 40;

struct Section {
    uint32_t rva, raw_size, raw_at;
};

// The export directory's fields the look-up needs.
struct Directory {
    uint32_t function_count, name_count, functions, names, ordinals;
};

class PeImage {
public:
    explicit PeImage(const ByteSource &file) : file_(file) {}
    ExportVerdict Read(const char *const names[], int count);

private:
    bool U16(uint64_t at, uint16_t *value) const { return ReadLittle(at, value, 2); }
    bool U32(uint64_t at, uint32_t *value) const { return ReadLittle(at, value, 4); }
    template <typename T>
    bool ReadLittle(uint64_t at, T *value, int bytes) const {
        unsigned char raw[4];
        if (!file_.Read(at, raw, static_cast<std::size_t>(bytes))) return false;
        uint32_t assembled = 0;
        for (int index = bytes - 1; index >= 0; --index) assembled = (assembled << 8) | raw[index];
        *value = static_cast<T>(assembled);
        return true;
    }
    bool ReadHeaders();
    bool SectionOf(uint32_t rva, Section *section) const;
    bool FileRange(uint32_t rva, uint64_t length, uint64_t *offset) const;
    bool NameEnds(uint32_t rva, uint64_t limit_rva, const char *compare_with, int *order) const;
    const char *ReadDirectory();
    const char *Find(const char *name, bool *defined);
    const char *CheckName(uint32_t index) const;
    const char *CheckFunction(uint32_t ordinal) const;
    const char *CheckWholeDirectory() const;

    const ByteSource &file_;
    uint64_t sections_at_ = 0;
    uint16_t section_count_ = 0;
    uint32_t export_rva_ = 0, export_size_ = 0;
    Directory directory_{};
    uint64_t names_at_ = 0, ordinals_at_ = 0, functions_at_ = 0;
};

bool PeImage::ReadHeaders() {
    uint16_t magic = 0;
    uint32_t nt_at = 0, signature = 0, directory_count = 0;
    uint16_t optional_size = 0;
    if (!U16(0, &magic) || magic != 0x5a4d || !U32(0x3c, &nt_at)) return false;
    if (!U32(nt_at, &signature) || signature != 0x00004550) return false;
    const uint64_t file_header = uint64_t{nt_at} + 4, optional = file_header + kFileHeaderSize;
    if (!U16(file_header + 2, &section_count_) || !U16(file_header + 16, &optional_size)) return false;
    if (!U16(optional, &magic) || magic != kOptionalMagic) return false;
    sections_at_ = optional + optional_size;
    if (U32(optional + kDirectoryCountAt, &directory_count) && directory_count > 0 &&
        kDirectoriesAt + 8 <= optional_size) {
        if (!U32(optional + kDirectoriesAt, &export_rva_) || !U32(optional + kDirectoriesAt + 4, &export_size_))
            return false;
    }
    return true;
}

bool PeImage::SectionOf(uint32_t rva, Section *section) const {
    for (unsigned index = 0; index < section_count_; ++index) {
        const uint64_t at = sections_at_ + uint64_t{index} * kSectionSize;
        Section candidate;
        if (!U32(at + 12, &candidate.rva) || !U32(at + 16, &candidate.raw_size) || !U32(at + 20, &candidate.raw_at))
            return false;
        if (rva >= candidate.rva && rva - candidate.rva < candidate.raw_size) {
            *section = candidate;
            return true;
        }
    }
    return false;
}

// The file offset of [rva, rva + length) when it lies wholly in one
// section's bytes in the file.
bool PeImage::FileRange(uint32_t rva, uint64_t length, uint64_t *offset) const {
    Section section;
    if (!SectionOf(rva, &section) || length > uint64_t{section.raw_size} - (rva - section.rva)) return false;
    *offset = uint64_t{section.raw_at} + (rva - section.rva);
    return file_.Size() >= *offset && length <= file_.Size() - *offset;
}

// Whether the text at rva ends before limit_rva (or its section's end, with
// limit_rva 0). With compare_with given, *order is how the text sorts
// against it: below 0, 0 or above 0.
bool PeImage::NameEnds(uint32_t rva, uint64_t limit_rva, const char *compare_with, int *order) const {
    Section section;
    if (!SectionOf(rva, &section)) return false;
    uint64_t end = uint64_t{section.rva} + section.raw_size;
    if (limit_rva != 0 && limit_rva < end) end = limit_rva;
    const uint64_t base = uint64_t{section.raw_at} - section.rva;
    std::size_t compared = 0;
    bool differs = false;
    char chunk[64];
    for (uint64_t at = rva; at < end; at += sizeof chunk) {
        const std::size_t length = static_cast<std::size_t>(end - at < sizeof chunk ? end - at : sizeof chunk);
        if (!file_.Read(base + at, chunk, length)) return false;
        for (std::size_t index = 0; index < length; ++index, ++compared) {
            const auto letter = static_cast<unsigned char>(chunk[index]);
            if (compare_with != nullptr && !differs) {
                const auto wanted = static_cast<unsigned char>(compare_with[compared]);
                if (letter != wanted) *order = letter < wanted ? -1 : 1, differs = true;
                else if (letter == 0) *order = 0, differs = true;
            }
            if (letter == 0) return true;
        }
    }
    return false;
}

const char *PeImage::ReadDirectory() {
    uint64_t at = 0;
    if (!FileRange(export_rva_, kExportDirectorySize, &at)) return kDamagedDirectory;
    if (!U32(at + 20, &directory_.function_count) || !U32(at + 24, &directory_.name_count) ||
        !U32(at + 28, &directory_.functions) || !U32(at + 32, &directory_.names) || !U32(at + 36, &directory_.ordinals))
        return kDamagedDirectory;
    if (directory_.name_count == 0) return nullptr;
    // The arrays must lie in the file as the counts claim.
    if (!FileRange(directory_.names, uint64_t{directory_.name_count} * 4, &names_at_) ||
        !FileRange(directory_.ordinals, uint64_t{directory_.name_count} * 2, &ordinals_at_) ||
        !FileRange(directory_.functions, uint64_t{directory_.function_count} * 4, &functions_at_))
        return kDamagedDirectory;
    return nullptr;
}

const char *PeImage::CheckFunction(uint32_t ordinal) const {
    uint32_t address = 0;
    if (ordinal >= directory_.function_count) return kDamagedOrdinal;
    if (!U32(functions_at_ + uint64_t{ordinal} * 4, &address)) return kDamagedDirectory;
    const bool forwarded = address >= export_rva_ && address - export_rva_ < export_size_;
    if (forwarded && !NameEnds(address, uint64_t{export_rva_} + export_size_, nullptr, nullptr))
        return kDamagedForwarder;
    return nullptr;
}

// Binary search over the sorted names, as the loader's own.
const char *PeImage::Find(const char *name, bool *defined) {
    *defined = false;
    uint32_t low = 0, high = directory_.name_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        uint32_t rva = 0;
        int order = 0;
        if (!U32(names_at_ + uint64_t{middle} * 4, &rva)) return kDamagedDirectory;
        if (!NameEnds(rva, 0, name, &order)) return kDamagedName;
        if (order < 0) low = middle + 1;
        if (order > 0) high = middle;
        if (order != 0) continue;
        uint16_t ordinal = 0;
        uint32_t address = 0;
        if (!U16(ordinals_at_ + uint64_t{middle} * 2, &ordinal)) return kDamagedDirectory;
        if (const char *damage = CheckFunction(ordinal)) return damage;
        if (!U32(functions_at_ + uint64_t{ordinal} * 4, &address)) return kDamagedDirectory;
        const bool forwarded = address >= export_rva_ && address - export_rva_ < export_size_;
        *defined = !forwarded && address != 0;
        return nullptr;
    }
    return nullptr;
}

const char *PeImage::CheckName(uint32_t index) const {
    uint32_t rva = 0;
    uint16_t ordinal = 0;
    if (!U32(names_at_ + uint64_t{index} * 4, &rva) || !U16(ordinals_at_ + uint64_t{index} * 2, &ordinal))
        return kDamagedDirectory;
    if (!NameEnds(rva, 0, nullptr, nullptr)) return kDamagedName;
    return CheckFunction(ordinal);
}

// Bounded by the arrays, which lie in the file.
const char *PeImage::CheckWholeDirectory() const {
    for (uint32_t index = 0; index < directory_.name_count; ++index)
        if (const char *damage = CheckName(index)) return damage;
    return nullptr;
}

ExportVerdict PeImage::Read(const char *const names[], int count) {
    if (!ReadHeaders()) return {ExportStatus::kOtherFormat, nullptr};
    if (sections_at_ > file_.Size() || uint64_t{section_count_} * kSectionSize > file_.Size() - sections_at_)
        return {ExportStatus::kDamaged, kDamagedHeaders};
    if (export_rva_ == 0 || export_size_ == 0) return {ExportStatus::kDefinesNone, nullptr};
    if (const char *damage = ReadDirectory()) return {ExportStatus::kDamaged, damage};
    bool some = false;
    for (int index = 0; index < count && directory_.name_count != 0; ++index) {
        bool defined = false;
        if (const char *damage = Find(names[index], &defined)) return {ExportStatus::kDamaged, damage};
        some = some || defined;
    }
    if (!some) return {ExportStatus::kDefinesNone, nullptr};
    if (const char *damage = CheckWholeDirectory()) return {ExportStatus::kDamaged, damage};
    return {ExportStatus::kDefinesSome, nullptr};
}

}  // namespace

ExportVerdict ReadPeExports(const ByteSource &file, const char *const names[], int count) {
    return PeImage(file).Read(names, count);
}

}  // namespace zqplatform
