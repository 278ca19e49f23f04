// The floor for the start-up scan: only the work no plugin loader can skip.
// List each directory once (files first, then descend), open each ".dll"
// with the same dlopen flags as the manager, look up the six symbols, copy
// the four strings, call init; at the end call exit and close every library.
// No checks, no messages, no settings files. A library without the init
// symbol (a mixed tree holds such libraries) stays open to the end but is not
// counted as a plugin. It links the manager's libraries without calling them,
// so that it holds the same loaded objects as a host.
//
// Built a second time with ZQBENCH_FLOOR_ARENA: the four strings then go to
// pages of their own instead of the heap, as the manager's pool does, so
// that between two loads this floor leaves the system loader's heap exactly
// as the manager leaves it.
//
// Built a third time with ZQBENCH_FLOOR_READS: before each dlopen it makes
// the system calls of the manager's export-table check (open, fstat, one
// read of the first 16 KiB, close), without looking at what it read. The
// difference from the floor is what that check costs in system calls alone.
//
// Built a fourth time with ZQBENCH_FLOOR_CHECK: each file is opened through
// the manager's own platform call (the export-table check, then dlopen with
// the same flags) instead of a bare dlopen, and nothing else of the manager
// runs. Its difference from the floor is what the check costs the whole
// process, the system loader's later work included; its difference from
// ours is the manager's bookkeeping.
//
// Built a fifth time with ZQBENCH_FLOOR_KERNEL_ENTRY: before each dlopen it
// makes one system call that does nothing (getppid). Every entry into the
// kernel may cost the process its address translations (the TLB) on some
// kernels and virtual machines; the difference from the floor shows what
// one such entry before the loader's walks over its records costs.
//
//   zqbench_scan_floor <root> <expected plugin count>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loader_records.h"
#include "peak_memory.h"
#include "zqpluginmgr.h"
#if defined(ZQBENCH_FLOOR_CHECK)
#include "zqplatform/dynlib.h"
#endif

namespace {

struct Plugin {
    void *module;
    char *strings[4];
    PluginInitFunc init;
    PluginExitFunc exit;
};

const char *const kStringSymbols[4] = {ZQP_SYMBOL_VENDOR, ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID, ZQP_SYMBOL_VERSION};

std::vector<Plugin> g_plugins;

#if defined(ZQBENCH_FLOOR_ARENA)
// Never freed: the process ends right after the shutdown.
char *g_arena_next = nullptr;
std::size_t g_arena_left = 0;

char *CopyString(const char *text) {
    std::size_t size = std::strlen(text) + 1;
    if (size > g_arena_left) {
        const std::size_t chunk = 64 * 1024;
        void *block = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) std::abort();
        g_arena_next = static_cast<char *>(block);
        g_arena_left = chunk;
    }
    char *copy = g_arena_next;
    std::memcpy(copy, text, size);
    g_arena_next += size;
    g_arena_left -= size;
    return copy;
}
void FreeString(char *) {}
#else
char *CopyString(const char *text) { return strdup(text); }
void FreeString(char *text) { std::free(text); }
#endif

#if defined(ZQBENCH_FLOOR_READS)
#include "check_reads.h"
#elif defined(ZQBENCH_FLOOR_KERNEL_ENTRY)
void ReadLikeTheCheck(const char *) { (void)syscall(SYS_getppid); }
#else
void ReadLikeTheCheck(const char *) {}
#endif

#if defined(ZQBENCH_FLOOR_CHECK)
void *OpenPlugin(const char *path) {
    static const char *const kNames[6] = {ZQP_SYMBOL_VENDOR,  ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID,
                                          ZQP_SYMBOL_VERSION, ZQP_SYMBOL_INIT, ZQP_SYMBOL_EXIT};
    zqplatform::OpenFailure failure;
    return zqplatform::OpenLibrary(path, kNames, 6, nullptr, &failure);
}
#else
void *OpenPlugin(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
#endif

bool HasPluginExtension(const char *name) {
    std::size_t length = std::strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".dll") == 0;
}

void LoadPlugin(const std::string &path) {
    Plugin plugin{};
    ReadLikeTheCheck(path.c_str());
    plugin.module = OpenPlugin(path.c_str());
    if (plugin.module == nullptr) return;
    for (int index = 0; index < 4; ++index) {
        auto *address = static_cast<const char *const *>(dlsym(plugin.module, kStringSymbols[index]));
        plugin.strings[index] = address != nullptr && *address != nullptr ? CopyString(*address) : nullptr;
    }
    plugin.init = reinterpret_cast<PluginInitFunc>(dlsym(plugin.module, ZQP_SYMBOL_INIT));
    plugin.exit = reinterpret_cast<PluginExitFunc>(dlsym(plugin.module, ZQP_SYMBOL_EXIT));
    g_plugins.push_back(plugin);
    if (plugin.init != nullptr) plugin.init(reinterpret_cast<PluginDescriptor *>(&g_plugins.back()), 0, 0);
}

void ScanDirectory(const std::string &directory) {
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> subdirectories;
    while (const dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (entry->d_type == DT_DIR) {
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) subdirectories.push_back(name);
        } else if (HasPluginExtension(name)) {
            LoadPlugin(directory + "/" + name);
        }
    }
    closedir(listing);
    for (const std::string &name : subdirectories) ScanDirectory(directory + "/" + name);
}

void ShutDown() {
    for (Plugin &plugin : g_plugins) {
        if (plugin.exit != nullptr) plugin.exit(reinterpret_cast<PluginDescriptor *>(&plugin));
        dlclose(plugin.module);
        for (char *text : plugin.strings) FreeString(text);
    }
    g_plugins.clear();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root> <expected count>\n", argv[0]);
        return 2;
    }
    ScanDirectory(argv[1]);
    zqbench::WriteLoaderRecords();
    int loaded = 0;
    for (const Plugin &plugin : g_plugins) loaded += plugin.init != nullptr ? 1 : 0;
    ShutDown();
    zqbench::PrintScanResult("floor", loaded);
    return loaded == std::atoi(argv[2]) ? 0 : 1;
}
