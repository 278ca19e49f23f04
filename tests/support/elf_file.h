// A built fixture plugin's bytes as an ELF file, read and patched at offsets
// found through the file's own headers: the one way the tests make damaged
// libraries. POSIX builds only (ELF).
#pragma once

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zqtest.h"

namespace zqtest {

// The bytes of a built fixture (FixturePath), which Bytes() gives back as
// patched; a read or write past the file's end throws std::out_of_range.
class ElfFile {
public:
    explicit ElfFile(const std::string &fixture) : bytes_(ReadFile(FixturePath(fixture))) {}

    template <typename T>
    T Get(uint64_t at) const {
        Check(at, sizeof(T));
        T value;
        std::memcpy(&value, bytes_.data() + at, sizeof value);
        return value;
    }
    template <typename T>
    void Put(uint64_t at, const T &value) {
        Check(at, sizeof(T));
        std::memcpy(&bytes_[at], &value, sizeof value);
    }

    ElfW(Ehdr) Header() const { return Get<ElfW(Ehdr)>(0); }
    std::vector<ElfW(Phdr)> Segments() const {
        ElfW(Ehdr) header = Header();
        std::vector<ElfW(Phdr)> segments;
        for (unsigned index = 0; index < header.e_phnum; ++index)
            segments.push_back(Get<ElfW(Phdr)>(header.e_phoff + index * sizeof(ElfW(Phdr))));
        return segments;
    }
    // The file offset of an address, through the loadable segments.
    uint64_t OffsetOf(uint64_t address) const {
        for (const ElfW(Phdr) & segment : Segments()) {
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz)
                return segment.p_offset + (address - segment.p_vaddr);
        }
        throw std::runtime_error("address outside the loadable segments");
    }
    // The file offset of the table a dynamic entry points at.
    uint64_t TableAt(ElfW(Sxword) tag) const {
        for (const ElfW(Phdr) & segment : Segments()) {
            if (segment.p_type != PT_DYNAMIC) continue;
            for (uint64_t at = segment.p_offset;; at += sizeof(ElfW(Dyn))) {
                ElfW(Dyn) entry = Get<ElfW(Dyn)>(at);
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == tag) return OffsetOf(entry.d_un.d_ptr);
            }
        }
        throw std::runtime_error("no such dynamic entry");
    }

    // The file offset of the dynamic entry with tag.
    uint64_t EntryAt(ElfW(Sxword) tag) const {
        for (const ElfW(Phdr) & segment : Segments()) {
            if (segment.p_type != PT_DYNAMIC) continue;
            for (uint64_t at = segment.p_offset; Get<ElfW(Dyn)>(at).d_tag != DT_NULL; at += sizeof(ElfW(Dyn)))
                if (Get<ElfW(Dyn)>(at).d_tag == tag) return at;
        }
        throw std::runtime_error("no such dynamic entry");
    }
    void SetEntry(ElfW(Sxword) tag, uint64_t value) {
        ElfW(Dyn) entry = Get<ElfW(Dyn)>(EntryAt(tag));
        entry.d_un.d_val = value;
        Put(EntryAt(tag), entry);
    }
    uint64_t EntryValue(ElfW(Sxword) tag) const { return Get<ElfW(Dyn)>(EntryAt(tag)).d_un.d_val; }
    // The file offset of the dynamic symbol called name, through the section
    // headers (the fixtures keep them).
    uint64_t SymbolAt(const std::string &name) const {
        ElfW(Ehdr) header = Header();
        for (unsigned index = 0; index < header.e_shnum; ++index) {
            ElfW(Shdr) section = Get<ElfW(Shdr)>(header.e_shoff + index * sizeof(ElfW(Shdr)));
            if (section.sh_type != SHT_DYNSYM) continue;
            const uint64_t strings = TableAt(DT_STRTAB);
            for (uint64_t at = section.sh_offset; at < section.sh_offset + section.sh_size; at += sizeof(ElfW(Sym))) {
                std::string text;
                for (uint64_t letter = strings + Get<ElfW(Sym)>(at).st_name; Get<char>(letter) != '\0'; ++letter)
                    text += Get<char>(letter);
                if (text == name) return at;
            }
        }
        throw std::runtime_error("no symbol " + name);
    }
    uint64_t SymbolIndexOf(const std::string &name) const {
        uint64_t first = SymbolAt(name);
        return (first - TableAt(DT_SYMTAB)) / sizeof(ElfW(Sym));
    }

    std::string &Bytes() { return bytes_; }

private:
    void Check(uint64_t at, std::size_t length) const {
        if (at > bytes_.size() || length > bytes_.size() - at) throw std::out_of_range("past the end of the file");
    }
    std::string bytes_;
};

}  // namespace zqtest
