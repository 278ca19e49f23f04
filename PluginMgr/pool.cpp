/*
 * Passes allocations and releases to ZQMEMMGR with whichever pool g_manager holds at that moment.
 */
#include "pool.h"

#include "manager_state.h"

// Blocks still held from the previous pool would be released to this one.
void SetLibraryPool(MemoryPool pool) { g_manager.pool = pool; }

MemoryPool LibraryPool() { return g_manager.pool; }

void *PoolAllocZ(std::size_t size) { return ZQMEMMGR_AllocZ(g_manager.pool, size); }

void PoolFree(void *block) {
    if (block != nullptr) ZQMEMMGR_Free(g_manager.pool, block);
}
