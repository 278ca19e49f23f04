// Start-up scan and shutdown through the manager, as a host does it: a pool,
// a message reporter, PIMGR_Init on the tree, then PIMGR_Exit.
//
// Built a second time with ZQBENCH_HEAP_PAD=<bytes> as an experiment: a load
// observer then leaves a heap block of that size behind after every load, as
// a host keeping a record per plugin would. It shows how much the system
// loader's own speed depends on where its records fall in the heap.
//
//   zqbench_scan_ours <root> <expected plugin count>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "peak_memory.h"
#include "zqpluginmgr.h"

namespace {

int g_errors = 0;

int CountErrors(int severity, const char *text) {
    if (severity != 0) {
        ++g_errors;
        if (g_errors <= 3) std::fprintf(stderr, "%s\n", text);
    }
    return 1;
}

MessageReporter g_reporter = {{nullptr, nullptr, nullptr}, CountErrors};

#if defined(ZQBENCH_HEAP_PAD)
std::vector<void *> g_blocks;

void LeaveBlock(const PIMGR_LoadEvent *event, void *) {
    if (event->kind == PIMGR_EVENT_LOAD_END) g_blocks.push_back(std::malloc(ZQBENCH_HEAP_PAD));
}
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root> <expected count>\n", argv[0]);
        return 2;
    }
    MemoryPool pool = ZQMEMMGR_CreatePool("zqbench");
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &g_reporter);
#if defined(ZQBENCH_HEAP_PAD)
    g_blocks.reserve(static_cast<std::size_t>(std::atoi(argv[2])) * 2);
    PIMGR_SetLoadObserver(LeaveBlock, nullptr);
#endif
    PIMGR_Init(pool, argv[1], 0, 0, 0);
    int loaded = PIMGR_CountPlugins();
    PIMGR_Exit();
    ZQMEMMGR_DestroyPool(pool);
#if defined(ZQBENCH_HEAP_PAD)
    for (void *block : g_blocks) std::free(block);
#endif
    zqbench::PrintScanResult("ours", loaded);
    return loaded == std::atoi(argv[2]) && g_errors == 0 ? 0 : 1;
}
