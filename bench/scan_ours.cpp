// Start-up scan and shutdown through the manager, as a host does it: a pool,
// a message reporter, PIMGR_Init on the tree, then PIMGR_Exit.
//
// Built a second time with ZQBENCH_HEAP_PAD=<bytes> as an experiment: a load
// observer then leaves a heap block of that size behind after every load, as
// a host keeping a record per plugin would. It shows how much the system
// loader's own speed depends on where its records fall in the heap.
//
// Built again with ZQBENCH_JOURNAL: the host that must not crash, with a
// crash journal and the probe policy. ZQBENCH_JOURNAL=1 keeps its journal
// from run to run (every run after the first is a second start on a known
// tree); ZQBENCH_JOURNAL=2 removes it first (every run is a first start that
// probes every file). The journal is <ZQBENCH_JOURNAL_DIR or /tmp>/<program
// name>.journal.
//
// ZQBENCH_JOURNAL=3 is a journal removed first and no probe: every file is
// new, and the host makes the export-table check on it itself, with the
// journal's work besides (an experiment, between ours and known).
//
// Built again with ZQBENCH_JOURNAL=1 and ZQBENCH_TOUCH_KIB=<k>: the known-tree
// host whose load observer writes and reads k KiB of its stack after every
// load, as the export-table check does with its block (which the known
// host skips). It tells whether the memory the manager touches between two
// loads, rather than any system call, slows the loader's next walks.
//
// Built again with ZQBENCH_JOURNAL=1 and ZQBENCH_CHECK_READS: the known-tree
// host whose load observer makes the export-table check's system calls on
// the file before each load (open, fstat, one 16 KiB read, close), which the
// known host otherwise skips.
//
// Built again with ZQBENCH_DUPLICATES: the host on a tree whose plugins all
// share one UUID text. The first registers and every other is refused as a
// duplicate, before it is mapped since the file fixes its identity; it
// expects one plugin whatever the count given.
//
//   zqbench_scan_ours <root> <expected plugin count>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check_reads.h"
#include "loader_records.h"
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

#if defined(ZQBENCH_TOUCH_KIB)
int g_touched = 0;

void TouchStack(const PIMGR_LoadEvent *event, void *) {
    if (event->kind != PIMGR_EVENT_LOAD_START) return;
    volatile char block[ZQBENCH_TOUCH_KIB * 1024];
    for (std::size_t at = 0; at < sizeof block; at += 64) block[at] = static_cast<char>(at);
    for (std::size_t at = 0; at < sizeof block; at += 64) g_touched += block[at];
}
#endif

#if defined(ZQBENCH_CHECK_READS)
void ReadLikeTheCheckAtLoadStart(const PIMGR_LoadEvent *event, void *) {
    if (event->kind == PIMGR_EVENT_LOAD_START && event->path != nullptr) ReadLikeTheCheck(event->path);
}
#endif

#if defined(ZQBENCH_JOURNAL)
bool StartWithProbe(const char *program) {
    const char *directory = std::getenv("ZQBENCH_JOURNAL_DIR");
    const char *name = std::strrchr(program, '/');
    std::string journal = std::string(directory != nullptr ? directory : "/tmp") + "/" +
                          (name != nullptr ? name + 1 : program) + ".journal";
    if (ZQBENCH_JOURNAL >= 2) std::remove(journal.c_str());
    if (ZQBENCH_JOURNAL == 3) return PIMGR_SetCrashJournal(journal.c_str()) != 0;
    return PIMGR_SetCrashJournal(journal.c_str()) && PIMGR_SetProbeHelper(ZQBENCH_PROBE_HELPER, 0) &&
           PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES);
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
#if defined(ZQBENCH_JOURNAL)
    if (!StartWithProbe(argv[0])) {
        std::fprintf(stderr, "no journal or no probe helper\n");
        return 1;
    }
#endif
#if defined(ZQBENCH_HEAP_PAD)
    g_blocks.reserve(static_cast<std::size_t>(std::atoi(argv[2])) * 2);
    PIMGR_SetLoadObserver(LeaveBlock, nullptr);
#endif
#if defined(ZQBENCH_TOUCH_KIB)
    PIMGR_SetLoadObserver(TouchStack, nullptr);
#endif
#if defined(ZQBENCH_CHECK_READS)
    PIMGR_SetLoadObserver(ReadLikeTheCheckAtLoadStart, nullptr);
#endif
    PIMGR_Init(pool, argv[1], 0, 0, 0);
    int loaded = PIMGR_CountPlugins();
    zqbench::WriteLoaderRecords();
    PIMGR_Exit();
    ZQMEMMGR_DestroyPool(pool);
#if defined(ZQBENCH_HEAP_PAD)
    for (void *block : g_blocks) std::free(block);
#endif
    zqbench::PrintScanResult("ours", loaded);
#if defined(ZQBENCH_DUPLICATES)
    return loaded == 1 && g_errors > 0 ? 0 : 1;
#else
    return loaded == std::atoi(argv[2]) && g_errors == 0 ? 0 : 1;
#endif
}
