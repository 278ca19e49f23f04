// load_mutants: a fuzzing run of the load path without the probe. Each run
// changes one field of a small plugin's ELF headers, dynamic section or
// relocations, writes the result, and loads it with PIMGR_LoadByName in a
// child process (then unloads it), as a plain host would. It prints how many
// children the reader refused, how many loaded or were refused by the loader,
// and how many died, and each death's field, so that a death can be turned
// into a row of the damaged-file table; each file that killed its child is
// kept in the scratch directory as died-<run>.dll.
//   load_mutants <plugin file> <scratch directory> [count [seed]]
#include <elf.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zqpluginmgr.h"

namespace {

// A field of the file: where, how wide, and what it is.
struct Field {
    uint64_t at;
    int width;
    std::string name;
};

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

template <typename T>
T Get(const std::string &bytes, uint64_t at) {
    T value{};
    if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint64_t OffsetOf(const std::string &bytes, uint64_t address) {
    const auto header = Get<ElfW(Ehdr)>(bytes, 0);
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        const auto segment = Get<ElfW(Phdr)>(bytes, header.e_phoff + index * sizeof(ElfW(Phdr)));
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz)
            return segment.p_offset + (address - segment.p_vaddr);
    }
    return 0;
}

void AddStruct(std::vector<Field> *fields, uint64_t at, const std::string &what,
               const std::vector<std::pair<int, int>> &members) {
    for (const auto &[offset, width] : members)
        fields->push_back({at + offset, width, what + "+" + std::to_string(offset)});
}

// The fields a loader reads: the program headers, every dynamic entry, and
// every relocation of the two tables.
std::vector<Field> FieldsOf(const std::string &bytes) {
    std::vector<Field> fields;
    const auto header = Get<ElfW(Ehdr)>(bytes, 0);
    uint64_t dynamic = 0;
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        const uint64_t at = header.e_phoff + index * sizeof(ElfW(Phdr));
        AddStruct(&fields, at, "phdr" + std::to_string(index), {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {32, 8}, {40, 8}});
        const auto segment = Get<ElfW(Phdr)>(bytes, at);
        if (segment.p_type == PT_DYNAMIC) dynamic = segment.p_offset;
    }
    uint64_t rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0;
    for (uint64_t at = dynamic; dynamic != 0; at += sizeof(ElfW(Dyn))) {
        const auto entry = Get<ElfW(Dyn)>(bytes, at);
        const std::string tag = "dyn tag " + std::to_string(entry.d_tag);
        fields.push_back({at, 8, tag + " (tag)"});
        fields.push_back({at + 8, 8, tag + " (value)"});
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_RELA) rela = entry.d_un.d_ptr;
        if (entry.d_tag == DT_RELASZ) relasz = entry.d_un.d_val;
        if (entry.d_tag == DT_JMPREL) jmprel = entry.d_un.d_ptr;
        if (entry.d_tag == DT_PLTRELSZ) pltrelsz = entry.d_un.d_val;
    }
    const std::pair<uint64_t, uint64_t> tables[] = {{rela, relasz}, {jmprel, pltrelsz}};
    for (const auto &[address, size] : tables) {
        const uint64_t at = OffsetOf(bytes, address);
        for (uint64_t entry = 0; at != 0 && entry + sizeof(ElfW(Rela)) <= size; entry += sizeof(ElfW(Rela)))
            AddStruct(&fields, at + entry, (address == rela ? "rela" : "jmprel") + std::to_string(entry / 24),
                      {{0, 8}, {8, 8}, {16, 8}});
    }
    return fields;
}

// One of the values a damaged field takes.
uint64_t Mutate(uint64_t value, std::mt19937_64 &random, std::string *how) {
    switch (random() % 8) {
    case 0: *how = "0"; return 0;
    case 1: *how = "all ones"; return ~uint64_t{0};
    case 2: *how = "0x7fff..."; return 0x7fffffffffffffff;
    case 3: *how = "+8"; return value + 8;
    case 4: *how = "-8"; return value - 8;
    case 5: {
        const int tags[] = {DT_NULL,   DT_NEEDED, DT_STRTAB, DT_SYMTAB, DT_RELA,
                            DT_RELASZ, DT_INIT,   DT_DEBUG,  DT_TEXTREL};
        const int tag = tags[random() % (sizeof tags / sizeof tags[0])];
        *how = "small " + std::to_string(tag);
        return static_cast<uint64_t>(tag);
    }
    case 6: {
        const int bit = static_cast<int>(random() % 64);
        *how = "bit " + std::to_string(bit);
        return value ^ (uint64_t{1} << bit);
    }
    default: *how = "random"; return random();
    }
}

// In the child: load, unload, report the outcome as the exit code.
[[noreturn]] void LoadInChild(const std::string &path) {
    static int outcome = -1;
    PIMGR_SetLoadObserver(
        [](const PIMGR_LoadEvent *event, void *) {
            if (event->kind == PIMGR_EVENT_LOAD_END) outcome = event->outcome;
        },
        nullptr);
    PIMGR_LoadByName(path.c_str());
    PIMGR_Exit();
    std::fflush(nullptr);
    _exit(outcome == PIMGR_OUTCOME_OPEN_FAILED ? 10 : outcome == PIMGR_OUTCOME_LOADED ? 11 : 12);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: load_mutants <plugin file> <scratch directory> [count [seed]]\n");
        return 2;
    }
    const std::string original = ReadWhole(argv[1]), path = std::string(argv[2]) + "/mutant.dll";
    const int count = argc > 3 ? std::atoi(argv[3]) : 500;
    std::mt19937_64 random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
    const std::vector<Field> fields = FieldsOf(original);
    int refused = 0, loaded = 0, other = 0, died = 0;
    for (int run = 0; run < count; ++run) {
        std::string bytes = original, how;
        const Field &field = fields[random() % fields.size()];
        uint64_t value = 0;
        std::memcpy(&value, bytes.data() + field.at, static_cast<std::size_t>(field.width));
        value = Mutate(value, random, &how);
        std::memcpy(&bytes[field.at], &value, static_cast<std::size_t>(field.width));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);
            LoadInChild(path);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 10) ++refused;
        else if (code == 11) ++loaded;
        else if (code == 12) ++other;
        else {
            ++died;
            std::printf("died (%s %d): %s set to %s (run %d)\n", WIFSIGNALED(status) ? "signal" : "exit",
                        WIFSIGNALED(status) ? WTERMSIG(status) : code, field.name.c_str(), how.c_str(), run);
            std::ofstream(std::string(argv[2]) + "/died-" + std::to_string(run) + ".dll", std::ios::binary) << bytes;
        }
    }
    std::printf("%d mutants of %zu fields: %d refused before or by the loader, %d loaded, %d other outcomes, %d died\n",
                count, fields.size(), refused, loaded, other, died);
    return died == 0 ? 0 : 1;
}
