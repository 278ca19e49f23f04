// The library's memory: every allocation and release, in every part of the
// manager, goes through these two wrappers and the pool that PIMGR_Init kept
// (NULL, the default pool, until then).
#pragma once

#include <cstddef>

#include "zqessential.h"

void SetLibraryPool(MemoryPool pool);
MemoryPool LibraryPool();
// A zero-filled block, or nullptr.
void *PoolAllocZ(std::size_t size);
// Releases a block that PoolAllocZ gave; nullptr: nothing.
void PoolFree(void *block);
