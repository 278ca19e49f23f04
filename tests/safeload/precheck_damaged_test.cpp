// Files whose headers or symbol tables are damaged in ways that would hang or
// crash the host inside the system loader: the pre-check refuses them before
// the loader maps them. Each is made at run time from a built fixture, patched
// at offsets read from the file's own headers, and loaded in a child process,
// so that a hang or a crash fails its test instead of ending the suite.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_file.h"
#include "hostile_util.h"
#include "load_outcome.h"
#include "zqportable/pluginsymbols.h"
#include "zqtest.h"

namespace {

using zqtest::ElfFile;

uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// The fixture with loadable segments added until it has 18, each mapping the
// file's first page again at a fresh address. A segment whose file bytes stop
// short of its memory makes the loader clear the rest of the page, touching
// it. When cut is set, the last one lies past the end of the file, where that
// touch is a SIGBUS.
std::string WithEighteenLoadSegments(const std::string &fixture, bool cut) {
    ElfFile file(fixture);
    std::vector<ElfW(Phdr)> loads, others;
    for (const ElfW(Phdr) & segment : file.Segments()) (segment.p_type == PT_LOAD ? loads : others).push_back(segment);
    constexpr uint64_t kPage = 0x1000;
    uint64_t next_address = 0;
    for (const ElfW(Phdr) & load : loads)
        next_address = std::max(next_address, RoundUp(load.p_vaddr + load.p_memsz, kPage));
    std::string &bytes = file.Bytes();
    bytes.resize(RoundUp(bytes.size(), kPage), '\0');
    std::vector<ElfW(Phdr)> headers = loads;
    while (headers.size() < 18) {
        ElfW(Phdr) added = {PT_LOAD, PF_R | PF_W, 0, next_address, next_address, kPage / 2, kPage, kPage};
        headers.push_back(added);
        next_address += kPage;
    }
    headers.insert(headers.end(), others.begin(), others.end());
    const uint64_t table_at = bytes.size();
    if (cut) headers[17].p_offset = RoundUp(table_at + headers.size() * sizeof(ElfW(Phdr)), kPage);
    bytes.append(reinterpret_cast<const char *>(headers.data()), headers.size() * sizeof(ElfW(Phdr)));
    ElfW(Ehdr) header = file.Header();
    header.e_phoff = table_at;
    header.e_phnum = static_cast<ElfW(Half)>(headers.size());
    file.Put(0, header);
    return bytes;
}

// The System V hash of a symbol name, as the loader computes it.
uint32_t SysvHash(const std::string &name) {
    uint32_t hash = 0;
    for (unsigned char letter : name) {
        hash = (hash << 4) + letter;
        uint32_t high = hash & 0xf0000000u;
        hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

// Where a System V hash table's heads and links lie in the file.
struct SysvHashTable {
    uint64_t at;
    uint32_t buckets, chains;
    uint64_t Bucket(uint32_t index) const { return at + 8 + 4 * uint64_t{index}; }
    uint64_t Chain(uint32_t index) const { return at + 8 + 4 * (uint64_t{buckets} + index); }
};

SysvHashTable SysvTableOf(const ElfFile &file) {
    uint64_t at = file.TableAt(DT_HASH);
    return {at, file.Get<uint32_t>(at), file.Get<uint32_t>(at + 4)};
}

// The index of a symbol in the dynamic symbol table.
uint32_t SymbolIndex(const ElfFile &file, const std::string &name) {
    const uint64_t symbols = file.TableAt(DT_SYMTAB), strings = file.TableAt(DT_STRTAB);
    for (uint32_t index = 1; index < SysvTableOf(file).chains; ++index) {
        ElfW(Sym) symbol = file.Get<ElfW(Sym)>(symbols + index * sizeof symbol);
        std::string text;
        for (uint64_t at = strings + symbol.st_name; file.Get<char>(at) != '\0'; ++at) text += file.Get<char>(at);
        if (text == name) return index;
    }
    throw std::runtime_error("no symbol " + name);
}

using zqplatform::kPluginSymbols;

// Every bucket leads to symbol 1, whose link leads to itself; when
// claim_all_entries is set, the table also claims 2^32 - 1 entries.
std::string SysvEveryChainLooping(const std::string &fixture, bool claim_all_entries) {
    ElfFile file(fixture);
    SysvHashTable table = SysvTableOf(file);
    for (uint32_t bucket = 0; bucket < table.buckets; ++bucket) file.Put(table.Bucket(bucket), uint32_t{1});
    file.Put(table.Chain(1), uint32_t{1});
    if (claim_all_entries) file.Put(table.at + 4, uint32_t{0xffffffffu});
    return file.Bytes();
}

// The chain through symbol leads back to it. The loader looks the weak,
// undefined __gmon_start__ up in the library itself while relocating it.
// When apart_from_names is set, no plugin name may share that chain.
std::string SysvLoopingAt(const std::string &fixture, const std::string &symbol, bool apart_from_names) {
    ElfFile file(fixture);
    SysvHashTable table = SysvTableOf(file);
    uint32_t index = SymbolIndex(file, symbol);
    file.Put(table.Chain(index), index);
    for (const char *name : kPluginSymbols) {
        if (apart_from_names && SysvHash(name) % table.buckets == SysvHash(symbol) % table.buckets)
            throw std::runtime_error(std::string(name) + " shares the chain of " + symbol);
    }
    return file.Bytes();
}

std::string SysvBucketsPointingPastTheTable(const std::string &fixture) {
    ElfFile file(fixture);
    SysvHashTable table = SysvTableOf(file);
    for (uint32_t bucket = 0; bucket < table.buckets; ++bucket) file.Put(table.Bucket(bucket), uint32_t{0x7fffffff});
    return file.Bytes();
}

// Every bucket of the GNU table names a symbol whose chain word would lie
// gigabytes past the end of the file.
std::string GnuBucketsPointingPastTheFile(const std::string &fixture) {
    ElfFile file(fixture);
    const uint64_t at = file.TableAt(DT_GNU_HASH);
    const uint32_t buckets = file.Get<uint32_t>(at), bloom_words = file.Get<uint32_t>(at + 8);
    const uint64_t buckets_at = at + 16 + uint64_t{bloom_words} * sizeof(ElfW(Addr));
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) file.Put(buckets_at + 4 * bucket, uint32_t{0x40000000});
    return file.Bytes();
}

// The GNU table's bloom filter with its word count set to words, when given,
// and its shift count raised by shift_added.
std::string GnuBloomChanged(const std::string &fixture, int64_t words, uint32_t shift_added) {
    ElfFile file(fixture);
    const uint64_t at = file.TableAt(DT_GNU_HASH);
    if (words >= 0) file.Put(at + 8, static_cast<uint32_t>(words));
    file.Put(at + 12, file.Get<uint32_t>(at + 12) + shift_added);
    return file.Bytes();
}

// One field of a built fixture changed through its own headers.
std::string Patched(const std::string &fixture, const std::function<void(ElfFile &)> &change) {
    ElfFile file(fixture);
    change(file);
    return file.Bytes();
}

void SetGnuBucketCount(ElfFile &file) { file.Put(file.TableAt(DT_GNU_HASH), uint32_t{0xfffff003u}); }

// Version need records: next at 12; its first aux record: next at 12.
void SetVerneedNext(ElfFile &file) { file.Put(file.TableAt(DT_VERNEED) + 12, uint32_t{0xfffffff8u}); }
void SetVernauxNext(ElfFile &file) {
    const uint64_t need = file.TableAt(DT_VERNEED);
    file.Put(need + file.Get<uint32_t>(need + 8) + 12, uint32_t{2});
}

void SetVersymIndex(ElfFile &file) {
    file.Put(file.TableAt(DT_VERSYM) + 2 * file.SymbolIndexOf("zqpInit"), uint16_t{0x7000});
}

// The first relocation, counted among the relative ones, made type 0.
void RetypeFirstRelative(ElfFile &file) {
    ElfW(Rela) first = file.Get<ElfW(Rela)>(file.TableAt(DT_RELA));
    first.r_info = ELF64_R_INFO(ELF64_R_SYM(first.r_info), 0);
    file.Put(file.TableAt(DT_RELA), first);
}

void SetPltSymbolPastTable(ElfFile &file) {
    ElfW(Rela) first = file.Get<ElfW(Rela)>(file.TableAt(DT_JMPREL));
    first.r_info = ELF64_R_INFO(0xfffff, ELF64_R_TYPE(first.r_info));
    file.Put(file.TableAt(DT_JMPREL), first);
}

void ShrinkWritableSegment(ElfFile &file) {
    const ElfW(Ehdr) header = file.Header();
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        const uint64_t at = header.e_phoff + index * sizeof(ElfW(Phdr));
        ElfW(Phdr) segment = file.Get<ElfW(Phdr)>(at);
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        segment.p_memsz = segment.p_filesz - 16;
        file.Put(at, segment);
        return;
    }
    throw std::runtime_error("no writable segment");
}

void SetUuidNamePastStrings(ElfFile &file) {
    const uint64_t at = file.SymbolAt("zqpUUIDString");
    ElfW(Sym) symbol = file.Get<ElfW(Sym)>(at);
    symbol.st_name = static_cast<ElfW(Word)>(file.EntryValue(DT_STRSZ) + 0x1000);
    file.Put(at, symbol);
}

void SetUuidValue(ElfFile &file) {
    const uint64_t at = file.SymbolAt("zqpUUIDString");
    ElfW(Sym) symbol = file.Get<ElfW(Sym)>(at);
    symbol.st_value = 4;
    file.Put(at, symbol);
}

// The file offset of the first program header of type whose flags include
// all of with and none of without.
uint64_t SegmentHeaderAt(const ElfFile &file, uint32_t type, uint32_t with, uint32_t without) {
    const ElfW(Ehdr) header = file.Header();
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        const uint64_t at = header.e_phoff + index * sizeof(ElfW(Phdr));
        const ElfW(Phdr) segment = file.Get<ElfW(Phdr)>(at);
        if (segment.p_type == type && (segment.p_flags & with) == with && (segment.p_flags & without) == 0) return at;
    }
    throw std::runtime_error("no such segment");
}

void ChangeSegment(ElfFile &file, uint32_t type, uint32_t with, uint32_t without,
                   const std::function<void(ElfW(Phdr) &)> &change) {
    const uint64_t at = SegmentHeaderAt(file, type, with, without);
    ElfW(Phdr) segment = file.Get<ElfW(Phdr)>(at);
    change(segment);
    file.Put(at, segment);
}

// The dynamic entry with tag given another tag, one the loader ignores in a
// library (it fills DT_DEBUG in the program only).
void Retag(ElfFile &file, ElfW(Sxword) tag, ElfW(Sxword) new_tag = DT_DEBUG) {
    const uint64_t at = file.EntryAt(tag);
    ElfW(Dyn) entry = file.Get<ElfW(Dyn)>(at);
    entry.d_tag = new_tag;
    file.Put(at, entry);
}

// The address of the text segment's first byte.
uint64_t TextAddress(const ElfFile &file) {
    return file.Get<ElfW(Phdr)>(SegmentHeaderAt(file, PT_LOAD, PF_X, 0)).p_vaddr;
}

// The first relocation of the table at tag retargeted into the text segment.
void RelocateIntoText(ElfFile &file, ElfW(Sxword) table) {
    ElfW(Rela) first = file.Get<ElfW(Rela)>(file.TableAt(table));
    first.r_offset = TextAddress(file) + 0x10;
    file.Put(file.TableAt(table), first);
}

// The relative relocation that fills the first init array slot, its addend
// pointed far outside the image.
void InitSlotAddendFarOutside(ElfFile &file) {
    const uint64_t table = file.TableAt(DT_RELA), slot = file.EntryValue(DT_INIT_ARRAY);
    for (uint64_t at = table; at < table + file.EntryValue(DT_RELASZ); at += sizeof(ElfW(Rela))) {
        ElfW(Rela) entry = file.Get<ElfW(Rela)>(at);
        if (entry.r_offset != slot) continue;
        entry.r_addend = 0x7fff00000000;
        file.Put(at, entry);
        return;
    }
    throw std::runtime_error("no relocation of the init array");
}

// The version need record's file name made another string of the table, one
// no DT_NEEDED entry names.
void VersionNeedOfAnotherFile(ElfFile &file) {
    const uint64_t need = file.TableAt(DT_VERNEED);
    file.Put(need + 4, static_cast<uint32_t>(file.Get<ElfW(Sym)>(file.SymbolAt("zqpInit")).st_name));
}

void MoveDynamicBy8(ElfFile &file) {
    ChangeSegment(file, PT_DYNAMIC, 0, 0, [](ElfW(Phdr) & segment) {
        segment.p_offset += 8;
        segment.p_vaddr += 8;
        segment.p_paddr += 8;
    });
}

// The file offset of the first relocation of the table at tag (DT_RELA or
// DT_JMPREL) that want picks.
uint64_t RelocationAt(const ElfFile &file, ElfW(Sxword) table, const std::function<bool(const ElfW(Rela) &)> &want) {
    const uint64_t at = file.TableAt(table), size = file.EntryValue(table == DT_RELA ? DT_RELASZ : DT_PLTRELSZ);
    for (uint64_t entry = at; entry < at + size; entry += sizeof(ElfW(Rela)))
        if (want(file.Get<ElfW(Rela)>(entry))) return entry;
    throw std::runtime_error("no such relocation");
}

void ChangeRelocation(ElfFile &file, ElfW(Sxword) table, const std::function<bool(const ElfW(Rela) &)> &want,
                      const std::function<void(ElfW(Rela) &)> &change) {
    const uint64_t at = RelocationAt(file, table, want);
    ElfW(Rela) entry = file.Get<ElfW(Rela)>(at);
    change(entry);
    file.Put(at, entry);
}

bool First(const ElfW(Rela) &) { return true; }

// The relocation that fills the GOT slot of symbol.
std::function<bool(const ElfW(Rela) &)> NamingSymbol(const ElfFile &file, const std::string &symbol) {
    const uint64_t index = file.SymbolIndexOf(symbol);
    return [index](const ElfW(Rela) & entry) { return ELF64_R_SYM(entry.r_info) == index; };
}

// The relative relocation that fills the first init array slot.
std::function<bool(const ElfW(Rela) &)> FillingFirstInitSlot(const ElfFile &file) {
    const uint64_t slot = file.EntryValue(DT_INIT_ARRAY);
    return [slot](const ElfW(Rela) & entry) { return entry.r_offset == slot; };
}

// The loadable segment holding the plugin's constant strings: where the
// relocation of zqpVersion's pointer points.
void ChangeConstantsSegment(ElfFile &file, const std::function<void(ElfW(Phdr) &)> &change) {
    const uint64_t slot = file.Get<ElfW(Sym)>(file.SymbolAt("zqpVersion")).st_value;
    const uint64_t text =
        RelocationAt(file, DT_RELA, [slot](const ElfW(Rela) & entry) { return entry.r_offset == slot; });
    const auto address = static_cast<uint64_t>(file.Get<ElfW(Rela)>(text).r_addend);
    const ElfW(Ehdr) header = file.Header();
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        const uint64_t at = header.e_phoff + index * sizeof(ElfW(Phdr));
        ElfW(Phdr) segment = file.Get<ElfW(Phdr)>(at);
        if (segment.p_type != PT_LOAD || address < segment.p_vaddr || address - segment.p_vaddr >= segment.p_memsz)
            continue;
        change(segment);
        file.Put(at, segment);
        return;
    }
    throw std::runtime_error("no segment holds the version string");
}

struct DamagedFile {
    const char *label;
    std::function<std::string()> bytes;
    int outcome;
    // The refusal's reason, for PIMGR_OUTCOME_OPEN_FAILED; the symbol named,
    // for PIMGR_OUTCOME_INCOMPLETE.
    const char *detail;
    // The fixture tag whose constructor marks a mapping.
    const char *tag;
};

void PrintTo(const DamagedFile &file, std::ostream *out) { *out << file.label; }

using load_outcome::g_detail;
using load_outcome::g_outcome;
using load_outcome::RememberOutcome;
using load_outcome::WasMapped;

std::string Summary(int outcome, const std::string &detail, bool mapped, const std::vector<zqtest::Message> &messages) {
    return "outcome " + std::to_string(outcome) + "\ndetail " + detail + "\nmapped " + (mapped ? "yes" : "no") + "\n" +
           hostile::Describe(messages);
}

std::vector<zqtest::Message> MessagesOf(int outcome, const std::string &detail, const std::string &path) {
    if (outcome == PIMGR_OUTCOME_LOADED) return {hostile::Loaded(path)};
    if (outcome == PIMGR_OUTCOME_INCOMPLETE)
        return {{2, "Missing or invalid symbol <" + detail + "> in plugin <" + path + ">."},
                {2, "Plugin <" + path + "> not loaded."}};
    if (outcome == PIMGR_OUTCOME_OPEN_FAILED) return hostile::CouldNotOpen(path);
    return {};
}

constexpr const char *kDamaged = "damaged symbol hash table";
constexpr const char *kDynamic = "damaged dynamic section";
constexpr const char *kRelocations = "damaged relocation table";
constexpr const char *kInit = "initialiser or finaliser outside the loadable segments";
constexpr const char *kUnrelocated = "initialiser or finaliser without relocations";

std::vector<DamagedFile> DamagedFiles() {
    return {
        {"EighteenLoadSegments", [] { return WithEighteenLoadSegments("alpha", false); }, PIMGR_OUTCOME_LOADED, "",
         "alpha"},
        {"EighteenLoadSegmentsCutShort", [] { return WithEighteenLoadSegments("alpha", true); },
         PIMGR_OUTCOME_OPEN_FAILED, "file shorter than its loadable segments", "alpha"},
        // Sound tables hashed System V style: read as the loader reads them.
        {"SysvPlugin", [] { return ElfFile("alpha_sysv").Bytes(); }, PIMGR_OUTCOME_LOADED, "", "alpha_sysv"},
        {"SysvWidePlugin", [] { return ElfFile("wide_sysv").Bytes(); }, PIMGR_OUTCOME_LOADED, "", "wide_sysv"},
        {"SysvNonPlugin", [] { return ElfFile("not_a_plugin_sysv").Bytes(); }, PIMGR_OUTCOME_NOT_A_PLUGIN, "",
         "not_a_plugin_sysv"},
        // Damaged ones, on which the loader would loop or read astray.
        {"SysvEveryChainLoops", [] { return SysvEveryChainLooping("alpha_sysv", false); }, PIMGR_OUTCOME_OPEN_FAILED,
         kDamaged, "alpha_sysv"},
        {"SysvEveryChainLoopsInAllEntries", [] { return SysvEveryChainLooping("alpha_sysv", true); },
         PIMGR_OUTCOME_OPEN_FAILED, kDamaged, "alpha_sysv"},
        {"SysvChainLoopsBehindAName", [] { return SysvLoopingAt("alpha_sysv", "__gmon_start__", false); },
         PIMGR_OUTCOME_OPEN_FAILED, kDamaged, "alpha_sysv"},
        {"SysvChainLoopsApartFromTheNames", [] { return SysvLoopingAt("wide_sysv", "__gmon_start__", true); },
         PIMGR_OUTCOME_OPEN_FAILED, kDamaged, "wide_sysv"},
        {"SysvNonPluginChainLoops", [] { return SysvLoopingAt("not_a_plugin_sysv", "__gmon_start__", false); },
         PIMGR_OUTCOME_OPEN_FAILED, kDamaged, "not_a_plugin_sysv"},
        {"SysvBucketsPointPastTheTable", [] { return SysvBucketsPointingPastTheTable("alpha_sysv"); },
         PIMGR_OUTCOME_OPEN_FAILED, kDamaged, "alpha_sysv"},
        // The loader ends the process on a bloom word count not a power of
        // two, and reads far past the filter with a count of 0.
        {"GnuBloomOfThreeWords", [] { return GnuBloomChanged("alpha", 3, 0); }, PIMGR_OUTCOME_OPEN_FAILED, kDamaged,
         "alpha"},
        {"GnuBloomOfNoWords", [] { return GnuBloomChanged("alpha", 0, 0); }, PIMGR_OUTCOME_OPEN_FAILED, kDamaged,
         "alpha"},
        // A bloom shift of 32 or more: the loader uses its low five bits.
        {"GnuBloomShiftPastTheHash", [] { return GnuBloomChanged("alpha", -1, 32); }, PIMGR_OUTCOME_LOADED, "",
         "alpha"},
        {"GnuBloomShiftPastTheHashNonPlugin", [] { return GnuBloomChanged("not_a_plugin", -1, 64); },
         PIMGR_OUTCOME_NOT_A_PLUGIN, "", "not_a_plugin"},
        {"GnuBucketsPointPastTheFile", [] { return GnuBucketsPointingPastTheFile("alpha"); }, PIMGR_OUTCOME_OPEN_FAILED,
         kDamaged, "alpha"},
        // One field each, as found by mutating the load path: each one passed
        // the old pre-check and stopped the host inside the loader.
        {"GnuBucketCountPastTheFile", [] { return Patched("alpha", SetGnuBucketCount); }, PIMGR_OUTCOME_OPEN_FAILED,
         kDamaged, "alpha"},
        {"VerneedNextPastTheFile", [] { return Patched("versioned", SetVerneedNext); }, PIMGR_OUTCOME_OPEN_FAILED,
         "damaged version table", "versioned"},
        {"VernauxNextIntoTheRecord", [] { return Patched("versioned", SetVernauxNext); }, PIMGR_OUTCOME_OPEN_FAILED,
         "damaged version table", "versioned"},
        {"VersymPastTheVersions", [] { return Patched("versioned", SetVersymIndex); }, PIMGR_OUTCOME_OPEN_FAILED,
         "symbol version outside the version table", "versioned"},
        {"FirstRelativeRetyped", [] { return Patched("alpha", RetypeFirstRelative); }, PIMGR_OUTCOME_OPEN_FAILED,
         "damaged relocation table", "alpha"},
        {"PltSymbolPastTheSymbols", [] { return Patched("alpha", SetPltSymbolPastTable); }, PIMGR_OUTCOME_OPEN_FAILED,
         "symbol outside the symbol table", "alpha"},
        {"WritableSegmentShorterInMemory", [] { return Patched("alpha", ShrinkWritableSegment); },
         PIMGR_OUTCOME_OPEN_FAILED, "loadable segment smaller in memory than in the file", "alpha"},
        {"SymbolNamePastTheStrings", [] { return Patched("alpha", SetUuidNamePastStrings); }, PIMGR_OUTCOME_OPEN_FAILED,
         "symbol name outside the string table", "alpha"},
        {"InitOutsideTheSegments", [] { return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_INIT, 0x7fff0000); }); },
         PIMGR_OUTCOME_OPEN_FAILED, "initialiser or finaliser outside the loadable segments", "alpha"},
        {"FiniArrayAtTheHeader", [] { return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_FINI_ARRAY, 0); }); },
         PIMGR_OUTCOME_OPEN_FAILED, "initialiser or finaliser outside the loadable segments", "alpha"},
        // Passes the reader (the symbol lies in the file) but points the
        // identity string into the ELF header: the binding refuses it.
        {"UuidPointerIntoTheHeader", [] { return Patched("alpha", SetUuidValue); }, PIMGR_OUTCOME_INCOMPLETE,
         "zqpUUIDString", "alpha"},
        // One field each, found by a fuzzing run over the fixture: each once
        // passed the reader and stopped the host inside the loader.
        {"RelaDynIntoText", [] { return Patched("alpha", [](ElfFile &f) { RelocateIntoText(f, DT_RELA); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"RelaPltIntoText", [] { return Patched("alpha", [](ElfFile &f) { RelocateIntoText(f, DT_JMPREL); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"RelativeAddendFarOutside", [] { return Patched("alpha", InitSlotAddendFarOutside); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"NeededPastTheStrings",
         [] {
             return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_NEEDED, f.EntryValue(DT_STRSZ) + 0x10000000); });
         },
         PIMGR_OUTCOME_OPEN_FAILED, "library name outside the string table", "alpha"},
        {"StrtabFar", [] { return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_STRTAB, 0x7fffffffffffffff); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        {"SymtabFar", [] { return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_SYMTAB, 0x7fffffffffffffff); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        {"StrtabRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_STRTAB); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        {"SymtabRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_SYMTAB); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        {"RelaentRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_RELAENT); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"RelaszRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_RELASZ); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"PltrelszRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_PLTRELSZ); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"FiniArrayszRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_FINI_ARRAYSZ); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kInit, "alpha"},
        {"InitArrayszRetagged", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_INIT_ARRAYSZ); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kInit, "alpha"},
        {"InitTagMadeNull", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_INIT, DT_NULL); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        {"DynamicMovedBy8", [] { return Patched("alpha", MoveDynamicBy8); }, PIMGR_OUTCOME_OPEN_FAILED, kDynamic,
         "alpha"},
        {"DynamicAddressMovedBy8",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_DYNAMIC, 0, 0, [](ElfW(Phdr) & s) { s.p_vaddr += 8; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        // A second PT_DYNAMIC after the first: the loader reads the last.
        {"RelroRetypedAsDynamic",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_GNU_RELRO, 0, 0, [](ElfW(Phdr) & s) { s.p_type = PT_DYNAMIC; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        {"DataSegmentNotWritable",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_LOAD, PF_W, 0, [](ElfW(Phdr) & s) { s.p_flags = PF_R; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"TextSegmentNotExecutable",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_LOAD, PF_X, 0, [](ElfW(Phdr) & s) { s.p_flags = PF_R; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"VersionNeedOfAFileNotNeeded", [] { return Patched("versioned", VersionNeedOfAnotherFile); },
         PIMGR_OUTCOME_OPEN_FAILED, "version needed of a library not needed", "versioned"},
        {"WritableSegmentWrappingInMemory",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_LOAD, PF_W, 0, [](ElfW(Phdr) & s) { s.p_memsz = 0xfffffffffffff000; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, "loadable segment larger than the address space", "alpha"},
        {"RelroHugeInMemory",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_GNU_RELRO, 0, 0, [](ElfW(Phdr) & s) { s.p_memsz = 0x7fffffffffffffff; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, "damaged program headers", "alpha"},
        // The third loadable segment moved over the first.
        {"LoadBelowTheOneBefore",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 const ElfW(Ehdr) header = f.Header();
                 const uint64_t third = header.e_phoff + 2 * sizeof(ElfW(Phdr));
                 ElfW(Phdr) segment = f.Get<ElfW(Phdr)>(third);
                 segment.p_vaddr = segment.p_paddr = 0;
                 f.Put(third, segment);
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, "damaged program headers", "alpha"},
        {"PltWithoutEntries", [] { return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_PLTRELSZ, 0); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"TablesSegmentNotReadable",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_LOAD, PF_R, PF_X | PF_W, [](ElfW(Phdr) & s) { s.p_flags = 0; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kDynamic, "alpha"},
        // The dynamic section cut short before its relocation tables.
        {"PltGotTagMadeNull", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_PLTGOT, DT_NULL); }); },
         PIMGR_OUTCOME_OPEN_FAILED, "initialiser or finaliser without relocations", "alpha"},
        {"VersionedPlugin", [] { return ElfFile("versioned").Bytes(); }, PIMGR_OUTCOME_LOADED, "", "versioned"},
        // One field each, from a later fuzzing run: each passed the reader,
        // and a plain host died calling or reading what the loader left.
        // A relocation moved onto the next one's place: the first init slot
        // keeps its link-time value.
        {"RelocationOntoTheNext",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_RELA, FillingFirstInitSlot(f), [](ElfW(Rela) & r) { r.r_offset += 8; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"JumpSlotOntoTheNext",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_JMPREL, First, [](ElfW(Rela) & r) { r.r_offset += 8; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        // Onto the GOT words the loader keeps for itself.
        {"JumpSlotIntoTheReservedWords",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_JMPREL, First, [](ElfW(Rela) & r) { r.r_offset -= 8; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"JumpSlotMisaligned",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_JMPREL, First, [](ElfW(Rela) & r) { r.r_offset += 2; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"GotSlotMisaligned",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_RELA, NamingSymbol(f, "__cxa_finalize"),
                                  [](ElfW(Rela) & r) { r.r_offset += 1; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        // Without a symbol the loader fills the slot with the image's base,
        // which the startup code then calls.
        {"GotSlotWithoutItsSymbol",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_RELA, NamingSymbol(f, "__gmon_start__"),
                                  [](ElfW(Rela) & r) { r.r_info = ELF64_R_INFO(0, ELF64_R_TYPE(r.r_info)); });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"JumpSlotWithoutItsSymbol",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_JMPREL, First,
                                  [](ElfW(Rela) & r) { r.r_info = ELF64_R_INFO(0, ELF64_R_TYPE(r.r_info)); });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        // Kinds the loader does not take in the PLT's table: the slot is
        // left as linked, or filled with the image's base.
        {"PltEntryMadeEmpty",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeRelocation(f, DT_JMPREL, First, [](ElfW(Rela) & r) { r.r_info = 0; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"PltEntryMadeRelative",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 const uint64_t relative = f.Get<ElfW(Rela)>(f.TableAt(DT_RELA)).r_info;
                 ChangeRelocation(f, DT_JMPREL, First, [relative](ElfW(Rela) & r) { r.r_info = relative; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        // Init and fini slots no relocation fills: the dynamic section cut
        // short before DT_RELA, a fini array grown or moved over the
        // dynamic section.
        {"RelaTagMadeNull", [] { return Patched("alpha", [](ElfFile &f) { Retag(f, DT_RELA, DT_NULL); }); },
         PIMGR_OUTCOME_OPEN_FAILED, kUnrelocated, "alpha"},
        {"FiniArrayGrownBy8",
         [] {
             return Patched("alpha",
                            [](ElfFile &f) { f.SetEntry(DT_FINI_ARRAYSZ, f.EntryValue(DT_FINI_ARRAYSZ) + 8); });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kUnrelocated, "alpha"},
        {"FiniArrayMovedBy8",
         [] {
             return Patched("alpha", [](ElfFile &f) { f.SetEntry(DT_FINI_ARRAY, f.EntryValue(DT_FINI_ARRAY) + 8); });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kUnrelocated, "alpha"},
        // The constants no longer mapped, or mapped without access: the
        // pointers to them that relative relocations fill lead nowhere.
        {"ConstantsSegmentRetyped",
         [] {
             return Patched("alpha",
                            [](ElfFile &f) { ChangeConstantsSegment(f, [](ElfW(Phdr) & s) { s.p_type = PT_NOTE; }); });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        {"ConstantsSegmentWithoutAccess",
         [] {
             return Patched("alpha",
                            [](ElfFile &f) { ChangeConstantsSegment(f, [](ElfW(Phdr) & s) { s.p_flags = 0; }); });
         },
         PIMGR_OUTCOME_OPEN_FAILED, kRelocations, "alpha"},
        // Version records without the symbols' version table, which the
        // loader then reads through a null entry; symbols with versions and
        // no records, which it looks up in a version table it never made.
        {"VersymRetagged", [] { return Patched("versioned", [](ElfFile &f) { Retag(f, DT_VERSYM); }); },
         PIMGR_OUTCOME_OPEN_FAILED, "damaged version table", "versioned"},
        {"VerneedRetagged", [] { return Patched("versioned", [](ElfFile &f) { Retag(f, DT_VERNEED); }); },
         PIMGR_OUTCOME_OPEN_FAILED, "symbol version outside the version table", "versioned"},
        // The loader would clear the code past its file bytes.
        {"TextSegmentShortInTheFile",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_LOAD, PF_X, 0, [](ElfW(Phdr) & s) { s.p_filesz -= 8; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, "read-only loadable segment larger in memory than in the file", "alpha"},
        // The code mapped from the file's first bytes, its headers.
        {"TextSegmentMappingTheHeaders",
         [] {
             return Patched("alpha", [](ElfFile &f) {
                 ChangeSegment(f, PT_LOAD, PF_X, 0, [](ElfW(Phdr) & s) { s.p_offset = 0; });
             });
         },
         PIMGR_OUTCOME_OPEN_FAILED, "damaged program headers", "alpha"},
    };
}

class DamagedPreCheck : public ::testing::TestWithParam<DamagedFile> {};

// A hang in the child ends it after a minute, a crash at once (while
// loading or unloading); either way its summary never comes.
TEST_P(DamagedPreCheck, RefusesWhatWouldTakeTheLoaderDown) {
    const DamagedFile &file = GetParam();
    zqtest::ScratchDir dir;
    std::string path = dir.Str() + "/candidate.dll";
    zqtest::WriteFile(path, file.bytes());
    hostile::ChildRun run = hostile::RunInChild(
        [&](std::string &output) {
            zqtest::CaptureMessages();
            PIMGR_SetLoadObserver(RememberOutcome, nullptr);
            PIMGR_LoadByName(path.c_str());
            output = Summary(g_outcome, g_detail, WasMapped(file.tag), zqtest::Messages());
            // Unloading runs the finalisers: damage they would trip on ends
            // the child here, before its summary is sent.
            PIMGR_Exit();
        },
        false);
    ASSERT_TRUE(run.exited_normally) << "signal " << run.signal;
    ASSERT_EQ(run.exit_code, 0);
    bool mapped = file.outcome != PIMGR_OUTCOME_OPEN_FAILED && file.outcome != PIMGR_OUTCOME_NOT_A_PLUGIN;
    EXPECT_EQ(run.output, Summary(file.outcome, file.detail, mapped, MessagesOf(file.outcome, file.detail, path)));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedPreCheck, ::testing::ValuesIn(DamagedFiles()),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
