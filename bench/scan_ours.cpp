// Start-up scan and shutdown through the manager, as a host does it: a pool,
// a message reporter, PIMGR_Init on the tree, then PIMGR_Exit.
//
//   zqbench_scan_ours <root> <expected plugin count>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root> <expected count>\n", argv[0]);
        return 2;
    }
    MemoryPool pool = ZQMEMMGR_CreatePool("zqbench");
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &g_reporter);
    PIMGR_Init(pool, argv[1], 0, 0, 0);
    int loaded = PIMGR_CountPlugins();
    PIMGR_Exit();
    ZQMEMMGR_DestroyPool(pool);
    zqbench::PrintScanResult("ours", loaded);
    return loaded == std::atoi(argv[2]) && g_errors == 0 ? 0 : 1;
}
