// PE images crafted to cost a reader the square of their size if it read
// each name to its end or scanned the section table for every RVA: many
// names over one long run of text, and the most sections. Built byte by byte
// on pe_image.h's headers, for the budget test and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe_image.h"

namespace pe_crafted {

using pe_image::Put;

// A PE32+ image with one export section at export_rva, its bytes at
// export_raw, of export_size; section_count headers, the export section's
// the last one, the others small sections below it sharing one block of
// bytes.
struct PeLayout {
    uint32_t section_count;
    uint32_t export_rva, export_raw, export_size;
};

inline std::string BuildPe(const PeLayout &layout) {
    const uint64_t optional = pe_image::kOptional, sections = pe_image::kSections;
    std::string bytes(uint64_t{layout.export_raw} + layout.export_size, '\0');
    bytes[0] = 'M', bytes[1] = 'Z';
    Put(bytes, 0x3c, 0x40, 4);
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    Put(bytes, 0x44, 0x8664, 2);
    Put(bytes, 0x46, layout.section_count, 2);
    Put(bytes, 0x54, 0xF0, 2);
    Put(bytes, 0x56, 0x2022, 2);
    Put(bytes, optional, 0x20B, 2);
    Put(bytes, optional + 108, 16, 4);
    Put(bytes, optional + 112, layout.export_rva, 4);
    Put(bytes, optional + 116, 0x28, 4);  // the directory alone: no forwarders
    const uint64_t small_raw = sections + uint64_t{layout.section_count} * 40;
    for (uint32_t index = 0; index < layout.section_count; ++index) {
        const uint64_t at = sections + uint64_t{index} * 40;
        const bool last = index + 1 == layout.section_count;
        Put(bytes, at + 8, last ? layout.export_size : 0x10, 4);
        Put(bytes, at + 12, last ? layout.export_rva : 0x1000 * (index + 1), 4);
        Put(bytes, at + 16, last ? layout.export_size : 0x10, 4);
        Put(bytes, at + 20, static_cast<uint32_t>(last ? layout.export_raw : small_raw), 4);
    }
    return bytes;
}

// Fills the export section: the directory, three functions, the names given
// (sorted) by their RVAs, each with ordinal 0 except the plugin names.
inline void PutDirectory(std::string &bytes, const PeLayout &layout, const std::vector<uint32_t> &names) {
    auto put = [&](uint32_t rva, uint32_t value, int width) {
        Put(bytes, rva - layout.export_rva + uint64_t{layout.export_raw}, value, width);
    };
    const uint32_t directory = layout.export_rva, functions = directory + 0x40, name_table = directory + 0x80;
    const uint32_t ordinals = name_table + 4 * static_cast<uint32_t>(names.size());
    put(directory + 20, 3, 4);
    put(directory + 24, static_cast<uint32_t>(names.size()), 4);
    put(directory + 28, functions, 4);
    put(directory + 32, name_table, 4);
    put(directory + 36, ordinals, 4);
    for (uint32_t index = 0; index < 3; ++index) put(functions + 4 * index, 0x2000 + 0x10 * index, 4);
    for (uint32_t index = 0; index < names.size(); ++index) {
        put(name_table + 4 * index, names[index], 4);
        put(ordinals + 2 * index, index + 2 >= names.size() ? index + 3 - static_cast<uint32_t>(names.size()) : 0, 2);
    }
}

inline void PutText(std::string &bytes, const PeLayout &layout, uint32_t rva, const std::string &text) {
    bytes.replace(rva - layout.export_rva + uint64_t{layout.export_raw}, text.size() + 1, text.c_str(),
                  text.size() + 1);
}

// count names over one run of run_length letters: the i-th is the run's last
// i + 1 letters, so that they sort as they stand; then the two entry points.
// With ended false, the run reaches the end of its section unterminated.
inline std::string ManyNamesOverOneRun(uint32_t count, uint32_t run_length, bool ended) {
    const uint32_t tables = 0x80 + 6 * (count + 2);
    const uint32_t texts = 0x1000 + ((tables + 0xF) & ~0xFu);
    PeLayout layout{1, 0x1000, 0x400, 0};
    layout.export_size = (texts - 0x1000) + 16 + run_length + (ended ? 1 : 0);
    std::string bytes = BuildPe(layout);
    PutText(bytes, layout, texts, "zqpExit");
    PutText(bytes, layout, texts + 8, "zqpInit");
    const uint32_t run = texts + 16;
    bytes.replace(run - layout.export_rva + uint64_t{layout.export_raw}, run_length, std::string(run_length, 'A'));
    std::vector<uint32_t> names;
    for (uint32_t index = 0; index < count; ++index) names.push_back(run + run_length - 1 - index);
    names.push_back(texts);
    names.push_back(texts + 8);
    PutDirectory(bytes, layout, names);
    return bytes;
}

// count sections (at most 0xFFFF, the most a PE image declares), the
// exports in the last one.
inline std::string ManySections(uint32_t count) {
    PeLayout layout{count, 0x1000u * 0x10000u, 0, 0x200};
    layout.export_raw = static_cast<uint32_t>(pe_image::kSections + uint64_t{count} * 40 + 0x10);
    std::string bytes = BuildPe(layout);
    const uint32_t texts = layout.export_rva + 0x100;
    PutText(bytes, layout, texts, "zqpExit");
    PutText(bytes, layout, texts + 8, "zqpInit");
    PutDirectory(bytes, layout, {texts, texts + 8});
    return bytes;
}

}  // namespace pe_crafted
