// The find operations and enumeration with a full plugin list, next to the
// floor for a list search: a plain loop over a vector of the same strings.
//
//   zqbench_find --tree=<root of a generated tree> [Google Benchmark flags]
//
// The plugins are loaded once through PIMGR_Init; each benchmark looks up the
// first, the middle and the last plugin in list order and one that is absent.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zqpluginmgr.h"

namespace {

// Owned copies of what the find calls are asked for, so the floor loop can search the same texts
// without touching a descriptor.
struct Identity {
    std::string name;
    std::string uuid;
    void *module;
};

std::vector<PluginDescriptor *> g_plugins;  // in list order
// Filled in step with g_plugins, so an index means the same plugin in both. Wanted hands out
// references into it, so it must not grow once the benchmarks run.
std::vector<Identity> g_identities;

int CollectPlugin(PluginDescriptor *plugin, void *) {
    char name[128], uuid[64];
    PIMGR_GetPluginName(plugin, name, sizeof name);
    PIMGR_GetPluginUUID(plugin, uuid, sizeof uuid);
    g_plugins.push_back(plugin);
    g_identities.push_back({name, uuid, PIMGR_GetModuleHandle(plugin)});
    return 1;
}

// range(0): 0 first, 1 middle, 2 last, 3 absent.
const Identity &Wanted(const benchmark::State &state) {
    // Its address serves as a handle that no loaded module can have.
    static int not_a_module;
    // As long as a generated name or UUID text, so a miss costs a realistic comparison: the name
    // parts from "zqbench.plugin.00000000" only at its ninth character, the UUID text in its
    // second group.
    static const Identity kAbsent{"zqbench.absent.00000000", "7a3c5e1f-ffff-4b2d-9e8f-ffffffffffff", &not_a_module};
    std::size_t count = g_identities.size();
    switch (state.range(0)) {
    case 0: return g_identities.front();
    // With 5,000 plugins this is index 2500; with a single plugin, first, middle and last are the
    // same one.
    case 1: return g_identities[count / 2];
    case 2: return g_identities.back();
    default: return kAbsent;
    }
}

void SetPositionLabel(benchmark::State &state) {
    static const char *const kLabels[] = {"first", "middle", "last", "absent"};
    // The argument indexes the array unchecked, so registrations must stay within 0 to 3.
    state.SetLabel(kLabels[state.range(0)]);
}

void BM_GetPluginByName(benchmark::State &state) {
    // Chosen before the timed loop, so that only the find call itself is measured.
    const std::string &name = Wanted(state).name;
    for (auto _ : state) benchmark::DoNotOptimize(PIMGR_GetPluginByName(name.c_str()));
    SetPositionLabel(state);
}

void BM_GetPluginByUUID(benchmark::State &state) {
    const std::string &uuid = Wanted(state).uuid;
    for (auto _ : state) benchmark::DoNotOptimize(PIMGR_GetPluginByUUID(uuid.c_str()));
    SetPositionLabel(state);
}

void BM_GetPluginByHandle(benchmark::State &state) {
    void *module = Wanted(state).module;
    for (auto _ : state) benchmark::DoNotOptimize(PIMGR_GetPluginByHandle(module));
    SetPositionLabel(state);
}

// The floor: the same search over a vector of the same strings, no checks.
void BM_FloorFindByName(benchmark::State &state) {
    const std::string &name = Wanted(state).name;
    for (auto _ : state) {
        // Reset in every pass; an absent name leaves it null after a walk over the whole vector,
        // the floor's worst case.
        const Identity *found = nullptr;
        for (const Identity &identity : g_identities) {
            if (std::strcmp(identity.name.c_str(), name.c_str()) == 0) {
                found = &identity;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    SetPositionLabel(state);
}

int CountOne(PluginDescriptor *, void *user) {
    ++*static_cast<int *>(user);
    return 1;
}

void BM_EnumPlugins(benchmark::State &state) {
    for (auto _ : state) {
        int seen = 0;
        PIMGR_EnumPlugins(CountOne, &seen);
        benchmark::DoNotOptimize(seen);
    }
    // Turns the time per enumeration into a rate per plugin: 10 iterations over 5,000 plugins
    // count as 50,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_plugins.size()));
}

void BM_CountPlugins(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(PIMGR_CountPlugins());
}

void BM_IsAPlugin(benchmark::State &state) {
    PluginDescriptor *plugin = g_plugins[g_plugins.size() / 2];
    for (auto _ : state) benchmark::DoNotOptimize(PIMGR_IsAPlugin(plugin));
}

void BM_GetPluginName(benchmark::State &state) {
    PluginDescriptor *plugin = g_plugins[g_plugins.size() / 2];
    char name[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(PIMGR_GetPluginName(plugin, name, sizeof name));
        // Makes the compiler treat the bytes written to name as read, so the copy cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}

const char *TreeArgument(int argc, char **argv) {
    for (int index = 1; index < argc; ++index) {
        // The result points into argv, just past the seven characters of the prefix.
        if (std::strncmp(argv[index], "--tree=", 7) == 0) return argv[index] + 7;
    }
    return nullptr;
}

}  // namespace

// DenseRange includes both ends, giving four runs: 0, 1, 2 and 3.
BENCHMARK(BM_GetPluginByName)->DenseRange(0, 3);
BENCHMARK(BM_GetPluginByUUID)->DenseRange(0, 3);
BENCHMARK(BM_GetPluginByHandle)->DenseRange(0, 3);
BENCHMARK(BM_FloorFindByName)->DenseRange(0, 3);
BENCHMARK(BM_EnumPlugins);
BENCHMARK(BM_CountPlugins);
BENCHMARK(BM_IsAPlugin);
BENCHMARK(BM_GetPluginName);

int main(int argc, char **argv) {
    // Takes the library's own flags out of argv first; --tree is not one of them and stays for
    // TreeArgument.
    benchmark::Initialize(&argc, argv);
    const char *tree = TreeArgument(argc, argv);
    if (tree == nullptr) {
        std::fprintf(stderr, "usage: %s --tree=<plugin tree> [benchmark flags]\n", argv[0]);
        return 2;
    }
    MemoryPool pool = ZQMEMMGR_CreatePool("zqbench");
    PIMGR_Init(pool, tree, 0, 0, 0);
    PIMGR_EnumPlugins(CollectPlugin, nullptr);
    // Wanted and the single-plugin benchmarks index these vectors without a check, so an empty
    // list must end here.
    if (g_plugins.empty()) {
        std::fprintf(stderr, "no plugins loaded from %s\n", tree);
        return 1;
    }
    // Added before the run because the context is printed ahead of the results.
    benchmark::AddCustomContext("plugins", std::to_string(g_plugins.size()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Shutdown still runs the plugins' exit functions and frees the list, so the pool is destroyed
    // only afterwards.
    PIMGR_Exit();
    ZQMEMMGR_DestroyPool(pool);
    return 0;
}
