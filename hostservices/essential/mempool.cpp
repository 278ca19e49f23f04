// Memory pools. Each block carries a small header that links it into its
// pool, so a pool can count its live blocks and release them all when it is
// destroyed. The NULL pool is a process-wide default pool, counted the same way.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zqessential.h"

// Aligned so the user part keeps max_align_t alignment.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    BlockHeader *prev;
    BlockHeader *next;
    ZQMemoryPool *owner;
};

struct ZQMemoryPool {
    BlockHeader *head;
    size_t live;
    char *name;
};

namespace {

ZQMemoryPool g_default_pool = {nullptr, 0, nullptr};

ZQMemoryPool *Resolve(MemoryPool pool) { return pool != nullptr ? pool : &g_default_pool; }

void LinkBlock(ZQMemoryPool *pool, BlockHeader *block) {
    block->owner = pool;
    block->next = pool->head;
    if (pool->head != nullptr) pool->head->prev = block;
    pool->head = block;
    ++pool->live;
}

void UnlinkBlock(ZQMemoryPool *pool, BlockHeader *block) {
    if (block->prev != nullptr) block->prev->next = block->next;
    else pool->head = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    --pool->live;
}

BlockHeader *HeaderOf(void *block) { return static_cast<BlockHeader *>(block) - 1; }

}  // namespace

extern "C" {

MemoryPool ZQMEMMGR_CreatePool(const char *name) {
    auto *pool = static_cast<ZQMemoryPool *>(std::calloc(1, sizeof(ZQMemoryPool)));
    if (pool == nullptr) return nullptr;
    if (name != nullptr) {
        pool->name = static_cast<char *>(std::malloc(std::strlen(name) + 1));
        if (pool->name == nullptr) {
            std::free(pool);
            return nullptr;
        }
        std::strcpy(pool->name, name);
    }
    return pool;
}

void ZQMEMMGR_DestroyPool(MemoryPool pool) {
    if (pool == nullptr) return;
    BlockHeader *block = pool->head;
    while (block != nullptr) {
        BlockHeader *next = block->next;
        std::free(block);
        block = next;
    }
    std::free(pool->name);
    std::free(pool);
}

void *ZQMEMMGR_AllocZ(MemoryPool pool, size_t size) {
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto *block = static_cast<BlockHeader *>(std::calloc(1, sizeof(BlockHeader) + size));
    if (block == nullptr) return nullptr;
    LinkBlock(Resolve(pool), block);
    return block + 1;
}

void ZQMEMMGR_Free(MemoryPool pool, void *block) {
    if (block == nullptr) return;
    BlockHeader *header = HeaderOf(block);
    // The block goes back to the pool that gave it, whatever pool is named:
    // unlinking it from another pool's chain would corrupt both.
    (void)pool;
    UnlinkBlock(header->owner, header);
    std::free(header);
}

size_t ZQMEMMGR_LiveBlocks(MemoryPool pool) { return Resolve(pool)->live; }

}  // extern "C"
