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
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "zqportable/exportreader.h"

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
// A last-terminator position not yet looked for, and one of a range without any.
constexpr uint64_t kNotSought = ~uint64_t{0}, kNoTerminator = ~uint64_t{0} - 1;

uint32_t Little32(const unsigned char *raw) {
    return uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 | uint32_t{raw[3]} << 24;
}

// A section's bytes in the file as an RVA range, and where its last
// terminator lies (an RVA), found once and kept: a text starting at an RVA
// ends inside the section exactly when a terminator follows it there, so no
// text is read to its end more than once.
struct Section {
    uint32_t rva, raw_size, raw_at;
    uint64_t last_terminator;
    uint64_t End() const { return uint64_t{rva} + raw_size; }
};

// The export directory's fields the look-up needs.
struct Directory {
    uint32_t function_count, name_count, functions, names, ordinals;
};

// The reader's work is bounded by the file: the section table is read once
// into memory, every RVA found there by binary search, and every range of
// text scanned at most once for its last terminator; each entry of the three
// arrays is read a fixed number of times.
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
    const char *ReadSections();
    Section *SectionOf(uint32_t rva) const;
    bool FileRange(uint32_t rva, uint64_t length, uint64_t *offset) const;
    uint64_t LastTerminator(const Section &section, uint64_t end) const;
    bool TextEnds(uint32_t rva, uint64_t limit_rva);
    bool CompareName(uint32_t rva, const char *wanted, int *order);
    const char *ReadDirectory();
    const char *Find(const char *name, bool *defined);
    const char *CheckName(uint32_t index);
    const char *CheckFunction(uint32_t ordinal);
    const char *CheckWholeDirectory();

    const ByteSource &file_;
    uint64_t sections_at_ = 0;
    uint16_t section_count_ = 0;
    std::unique_ptr<Section[]> sections_;  // by RVA, without overlap or empty ones
    uint32_t kept_sections_ = 0;
    uint32_t export_rva_ = 0, export_size_ = 0;
    Directory directory_{};
    uint64_t names_at_ = 0, ordinals_at_ = 0, functions_at_ = 0;
    // The last terminator before the directory's end in the section that end
    // cuts, for forwarder strings; kept like a section's own.
    const Section *cut_section_ = nullptr;
    uint64_t cut_terminator_ = kNotSought;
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

// Each header is read once. Sections are kept in RVA order; linkers write
// them so, and where a crafted table overlaps two, the later one's bytes
// stand for the shared RVAs (the earlier one is cut short), as a loader
// mapping them in order would leave them.
const char *PeImage::ReadSections() {
    if (sections_at_ > file_.Size() || uint64_t{section_count_} * kSectionSize > file_.Size() - sections_at_)
        return kDamagedHeaders;
    sections_.reset(new (std::nothrow) Section[section_count_ == 0 ? 1 : section_count_]);
    if (!sections_) return kDamagedHeaders;
    for (unsigned index = 0; index < section_count_; ++index) {
        unsigned char header[kSectionSize];
        if (!file_.Read(sections_at_ + uint64_t{index} * kSectionSize, header, sizeof header)) return kDamagedHeaders;
        const Section section{Little32(header + 12), Little32(header + 16), Little32(header + 20), kNotSought};
        if (section.raw_size != 0) sections_[kept_sections_++] = section;
    }
    Section *first = sections_.get(), *last = first + kept_sections_;
    std::sort(first, last, [](const Section &a, const Section &b) {
        return a.rva != b.rva ? a.rva < b.rva : a.raw_at != b.raw_at ? a.raw_at < b.raw_at : a.raw_size < b.raw_size;
    });
    for (uint32_t index = 0; index + 1 < kept_sections_; ++index) {
        Section &section = sections_[index];
        const uint32_t next = sections_[index + 1].rva;
        if (section.End() > next) section.raw_size = next - section.rva;
    }
    return nullptr;
}

Section *PeImage::SectionOf(uint32_t rva) const {
    Section *first = sections_.get(), *last = first + kept_sections_;
    Section *after = std::upper_bound(first, last, rva, [](uint32_t key, const Section &s) { return key < s.rva; });
    if (after == first) return nullptr;
    Section *section = after - 1;
    return rva - section->rva < section->raw_size ? section : nullptr;
}

// The file offset of [rva, rva + length) when it lies wholly in one
// section's bytes in the file.
bool PeImage::FileRange(uint32_t rva, uint64_t length, uint64_t *offset) const {
    const Section *section = SectionOf(rva);
    if (section == nullptr || length > uint64_t{section->raw_size} - (rva - section->rva)) return false;
    *offset = uint64_t{section->raw_at} + (rva - section->rva);
    return file_.Size() >= *offset && length <= file_.Size() - *offset;
}

// The RVA of the last terminator in section's bytes before end (an RVA
// inside or at the end of it), read backwards from end; kNoTerminator when
// there is none. Bytes past the end of the file are none of the section's.
uint64_t PeImage::LastTerminator(const Section &section, uint64_t end) const {
    const uint64_t base = uint64_t{section.raw_at} - section.rva;  // file offset = RVA + base (mod 2^64)
    const uint64_t in_file = file_.Size() > section.raw_at ? file_.Size() - section.raw_at : 0;
    end = std::min(end, section.rva + std::min<uint64_t>(section.raw_size, in_file));
    char chunk[256];
    while (end > section.rva) {
        const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(sizeof chunk, end - section.rva));
        end -= length;
        if (!file_.Read(base + end, chunk, length)) return kNoTerminator;
        for (std::size_t index = length; index > 0; --index)
            if (chunk[index - 1] == '\0') return end + index - 1;
    }
    return kNoTerminator;
}

// Whether the text at rva ends before limit_rva (or its section's end, with
// limit_rva 0).
bool PeImage::TextEnds(uint32_t rva, uint64_t limit_rva) {
    Section *section = SectionOf(rva);
    if (section == nullptr) return false;
    uint64_t terminator = 0;
    if (limit_rva == 0 || limit_rva >= section->End()) {
        if (section->last_terminator == kNotSought) section->last_terminator = LastTerminator(*section, section->End());
        terminator = section->last_terminator;
    } else {
        // Only the directory's end cuts a section, and only one.
        if (cut_section_ != section) cut_section_ = section, cut_terminator_ = LastTerminator(*section, limit_rva);
        terminator = cut_terminator_;
    }
    return terminator != kNoTerminator && rva <= terminator;
}

// How the name at rva sorts against wanted (*order below 0, 0 or above 0),
// read no further than wanted's length; false when the name does not end
// inside its section.
bool PeImage::CompareName(uint32_t rva, const char *wanted, int *order) {
    if (!TextEnds(rva, 0)) return false;
    const Section *section = SectionOf(rva);
    const uint64_t base = uint64_t{section->raw_at} - section->rva;
    const std::size_t wanted_length = std::strlen(wanted) + 1;
    char chunk[64];
    for (std::size_t compared = 0; compared < wanted_length;) {
        const uint64_t room = section->End() - (uint64_t{rva} + compared);
        const std::size_t length = static_cast<std::size_t>(
            std::min<uint64_t>(room, std::min<std::size_t>(sizeof chunk, wanted_length - compared)));
        if (length == 0 || !file_.Read(base + rva + compared, chunk, length)) return false;
        for (std::size_t index = 0; index < length; ++index, ++compared) {
            const auto letter = static_cast<unsigned char>(chunk[index]);
            const auto wanted_letter = static_cast<unsigned char>(wanted[compared]);
            if (letter != wanted_letter) return *order = letter < wanted_letter ? -1 : 1, true;
            if (letter == 0) return *order = 0, true;
        }
    }
    return false;  // not reached: wanted's terminator ends the comparison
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

const char *PeImage::CheckFunction(uint32_t ordinal) {
    uint32_t address = 0;
    if (ordinal >= directory_.function_count) return kDamagedOrdinal;
    if (!U32(functions_at_ + uint64_t{ordinal} * 4, &address)) return kDamagedDirectory;
    const bool forwarded = address >= export_rva_ && address - export_rva_ < export_size_;
    if (forwarded && !TextEnds(address, uint64_t{export_rva_} + export_size_)) return kDamagedForwarder;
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
        if (!CompareName(rva, name, &order)) return kDamagedName;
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

const char *PeImage::CheckName(uint32_t index) {
    uint32_t rva = 0;
    uint16_t ordinal = 0;
    if (!U32(names_at_ + uint64_t{index} * 4, &rva) || !U16(ordinals_at_ + uint64_t{index} * 2, &ordinal))
        return kDamagedDirectory;
    if (!TextEnds(rva, 0)) return kDamagedName;
    return CheckFunction(ordinal);
}

// Bounded by the arrays, which lie in the file.
const char *PeImage::CheckWholeDirectory() {
    for (uint32_t index = 0; index < directory_.name_count; ++index)
        if (const char *damage = CheckName(index)) return damage;
    return nullptr;
}

ExportVerdict PeImage::Read(const char *const names[], int count) {
    if (!ReadHeaders()) return {ExportStatus::kOtherFormat, nullptr};
    if (export_rva_ == 0 || export_size_ == 0) {
        const bool table_in_file =
            sections_at_ <= file_.Size() && uint64_t{section_count_} * kSectionSize <= file_.Size() - sections_at_;
        return table_in_file ? ExportVerdict{ExportStatus::kDefinesNone, nullptr}
                             : ExportVerdict{ExportStatus::kDamaged, kDamagedHeaders};
    }
    if (const char *damage = ReadSections()) return {ExportStatus::kDamaged, damage};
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
