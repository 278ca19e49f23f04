// Where the system loader put its records of the loaded libraries: with
// ZQBENCH_LOADER_RECORDS=<file> set, a scan program writes, while every
// plugin is still loaded, one line per loaded object in the loader's list
// order (the order its per-load walks follow):
//   <link map address> <name address> <name>
// and then the process's /proc/self/maps. Without the variable it does
// nothing, so the timed runs are unchanged.
#pragma once

#include <link.h>

#include <cstdio>
#include <cstdlib>

namespace zqbench {

inline void CopyMaps(std::FILE *out) {
    std::FILE *maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) std::fprintf(out, "map %s", line);
    std::fclose(maps);
}

inline void WriteLoaderRecords() {
    const char *path = std::getenv("ZQBENCH_LOADER_RECORDS");
    if (path == nullptr) return;
    std::FILE *out = std::fopen(path, "w");
    if (out == nullptr) return;
    for (const struct link_map *map = _r_debug.r_map; map != nullptr; map = map->l_next) {
        std::fprintf(out, "object %p %p %s\n", static_cast<const void *>(map), static_cast<const void *>(map->l_name),
                     map->l_name);
    }
    CopyMaps(out);
    std::fclose(out);
}

}  // namespace zqbench
