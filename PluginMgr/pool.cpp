#include "pool.h"

namespace {
MemoryPool g_pool = nullptr;
}

void SetLibraryPool(MemoryPool pool) { g_pool = pool; }

MemoryPool LibraryPool() { return g_pool; }

void *PoolAllocZ(std::size_t size) { return ZQMEMMGR_AllocZ(g_pool, size); }

void PoolFree(void *block) {
    if (block != nullptr) ZQMEMMGR_Free(g_pool, block);
}
