// The export reader on a plugin whose System V hash table claims 2 GiB, held
// in a sparse file of a few dozen KiB on disk, beside the same plugin as
// built. Both are read through pread, as the pre-check reads them; a normal
// load (dlopen and dlclose of the plugin as built) is the yardstick. The
// reader's cost must not grow with the size a table claims, only with what
// the loader will touch.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filesource_posix.h"
#include "zqportable/pluginsymbols.h"

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint32_t kBuckets = 1u << 29;  // 2 GiB of bucket words

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

template <typename T>
T Get(const std::string &bytes, uint64_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint64_t RoundUp(uint64_t value) { return (value + kPage - 1) / kPage * kPage; }

uint32_t SysvHash(const char *name) {
    uint32_t hash = 0;
    for (; *name != '\0'; ++name) {
        hash = (hash << 4) + static_cast<unsigned char>(*name);
        uint32_t high = hash & 0xf0000000u;
        hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

// The plugin (built with a System V table only) given a new table of
// kBuckets buckets in a loadable segment of its own at the end of the file,
// written sparsely: only the buckets in use and the chains hold bytes.
std::string MakeSparsePlugin(const std::string &plugin, const std::string &out) {
    std::string bytes = ReadWhole(plugin);
    ElfW(Ehdr) header = Get<ElfW(Ehdr)>(bytes, 0);
    std::vector<ElfW(Phdr)> loads, others;
    uint64_t next_address = 0, dynamic_at = 0;
    auto offset_of = [&](uint64_t address) -> uint64_t {
        for (const ElfW(Phdr) & load : loads)
            if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz)
                return load.p_offset + address - load.p_vaddr;
        std::abort();
    };
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ElfW(Phdr) segment = Get<ElfW(Phdr)>(bytes, header.e_phoff + index * sizeof segment);
        if (segment.p_type == PT_DYNAMIC) dynamic_at = segment.p_offset;
        (segment.p_type == PT_LOAD ? loads : others).push_back(segment);
        if (segment.p_type == PT_LOAD)
            next_address = std::max<uint64_t>(next_address, RoundUp(segment.p_vaddr + segment.p_memsz));
    }
    uint64_t hash_entry = 0, symbols = 0, strings = 0;
    for (uint64_t at = dynamic_at; Get<ElfW(Dyn)>(bytes, at).d_tag != DT_NULL; at += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) entry = Get<ElfW(Dyn)>(bytes, at);
        if (entry.d_tag == DT_HASH) hash_entry = at;
        if (entry.d_tag == DT_SYMTAB) symbols = offset_of(entry.d_un.d_ptr);
        if (entry.d_tag == DT_STRTAB) strings = offset_of(entry.d_un.d_ptr);
    }
    if (hash_entry == 0) std::abort();
    const uint32_t chains = Get<uint32_t>(bytes, offset_of(Get<ElfW(Dyn)>(bytes, hash_entry).d_un.d_ptr) + 4);
    // The new segment and, before it, the new program headers.
    const uint64_t headers_at = RoundUp(bytes.size()), table_at = headers_at + kPage;
    const uint64_t table_size = 8 + 4 * (uint64_t{kBuckets} + chains);
    ElfW(Phdr) table_load = {PT_LOAD, PF_R, table_at, next_address, next_address, table_size, table_size, kPage};
    std::vector<ElfW(Phdr)> headers = loads;
    headers.push_back(table_load);
    headers.insert(headers.end(), others.begin(), others.end());
    header.e_phoff = headers_at;
    header.e_phnum = static_cast<ElfW(Half)>(headers.size());
    std::memcpy(&bytes[0], &header, sizeof header);
    ElfW(Dyn) entry = Get<ElfW(Dyn)>(bytes, hash_entry);
    entry.d_un.d_ptr = next_address;
    std::memcpy(&bytes[hash_entry], &entry, sizeof entry);
    // Buckets and chains, as a linker lays them out.
    std::vector<std::pair<uint32_t, uint32_t>> used_buckets;
    std::vector<uint32_t> chain(chains, 0);
    std::vector<uint32_t> heads;  // bucket -> head, for the few buckets used
    for (uint32_t index = 1; index < chains; ++index) {
        const char *name = bytes.data() + strings + Get<ElfW(Sym)>(bytes, symbols + index * sizeof(ElfW(Sym))).st_name;
        const uint32_t bucket = SysvHash(name) % kBuckets;
        uint32_t head = 0;
        for (auto &used : used_buckets)
            if (used.first == bucket) head = used.second, used.second = index;
        if (head == 0) used_buckets.push_back({bucket, index});
        chain[index] = head;
    }
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(table_at + table_size)) != 0) std::abort();
    bool written = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                   pwrite(fd, headers.data(), headers.size() * sizeof(ElfW(Phdr)), static_cast<off_t>(headers_at)) > 0;
    const uint32_t head[2] = {kBuckets, chains};
    written = written && pwrite(fd, head, sizeof head, static_cast<off_t>(table_at)) > 0;
    for (const auto &used : used_buckets)
        written =
            written && pwrite(fd, &used.second, 4, static_cast<off_t>(table_at + 8 + 4 * uint64_t{used.first})) > 0;
    written = written &&
              pwrite(fd, chain.data(), 4 * chain.size(), static_cast<off_t>(table_at + 8 + 4 * uint64_t{kBuckets})) > 0;
    close(fd);
    if (!written) std::abort();
    return out;
}

// One pre-check of the file as OpenLibrary makes it: open, fstat, read.
zqplatform::ExportStatus PreCheck(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) std::abort();
    zqplatform::FdFileSource source(zqplatform::ReadFromFd{fd}, static_cast<uint64_t>(info.st_size));
    zqplatform::ExportStatus status =
        zqplatform::ReadElfExports(source, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount).status;
    close(fd);
    return status;
}

const std::string &SparsePlugin() {
    static const std::string path = MakeSparsePlugin(ZQBENCH_SYSV_PLUGIN, "/tmp/zqbench-sparse-hash.dll");
    return path;
}

void BM_PreCheck_AsBuilt(benchmark::State &state) {
    for (auto _ : state)
        if (PreCheck(ZQBENCH_SYSV_PLUGIN) != zqplatform::ExportStatus::kDefinesSome)
            state.SkipWithError("not a plugin");
}

void BM_PreCheck_SparseTwoGiBHash(benchmark::State &state) {
    const std::string &path = SparsePlugin();
    struct stat info;
    stat(path.c_str(), &info);
    state.counters["claimed_MiB"] = static_cast<double>(info.st_size) / (1 << 20);
    state.counters["on_disk_KiB"] = static_cast<double>(info.st_blocks) * 512 / 1024;
    for (auto _ : state)
        if (PreCheck(path) != zqplatform::ExportStatus::kDefinesSome) state.SkipWithError("not a plugin");
}

// The yardstick: the loader's own work for the plugin as built.
void BM_LoaderOpenAndClose_AsBuilt(benchmark::State &state) {
    for (auto _ : state) {
        void *module = dlopen(ZQBENCH_SYSV_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) state.SkipWithError(dlerror());
        else dlclose(module);
    }
}

}  // namespace

BENCHMARK(BM_PreCheck_AsBuilt);
BENCHMARK(BM_PreCheck_SparseTwoGiBHash);
BENCHMARK(BM_LoaderOpenAndClose_AsBuilt);
BENCHMARK_MAIN();
