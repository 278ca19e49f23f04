// Memory pools. Small blocks are carved from chunks that the pool owns and
// recycled through per-size free lists; larger blocks come one by one from the
// C library and are linked into the pool. Either way each block carries a
// header naming its pool and size class, so a pool can count its live blocks
// and release everything when it is destroyed. The chunks come from the
// system's page allocator, not the C library's heap: a host's many small
// records then never sit between the dynamic loader's own records, which it
// walks on every library it opens or closes.
// The NULL pool is a process-wide default pool, counted the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zqessential.h"
#include "zqplatform/pagemem.h"

namespace {

// Sizes of the small-block classes; a request takes the first that fits.
constexpr std::size_t kClassSizes[] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512};
constexpr int kClassCount = sizeof kClassSizes / sizeof kClassSizes[0];
constexpr int kLargeBlock = kClassCount;
constexpr std::size_t kChunkSize = 64 * 1024;

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(ZQ_ADDRESS_SANITIZER)
// Under AddressSanitizer every block is allocated alone, so that an overrun
// of one block is caught instead of landing in its neighbour.
constexpr bool kUseChunks = false;
#else
constexpr bool kUseChunks = true;
#endif

}  // namespace

// Aligned so the user part keeps max_align_t alignment.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    BlockHeader *prev;  // large blocks: the pool's list; small free blocks: the free list
    BlockHeader *next;
    ZQMemoryPool *owner;
    int size_class;
};

struct Chunk {
    Chunk *next;
};

struct ZQMemoryPool {
    BlockHeader *large;  // live large blocks
    BlockHeader *free_lists[kClassCount];
    Chunk *chunks;
    char *bump;  // the unused rest of the newest chunk
    char *bump_end;
    size_t live;
    char *name;
};

namespace {

ZQMemoryPool g_default_pool = {};

constexpr std::size_t kChunkHeader = (sizeof(Chunk) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

ZQMemoryPool *Resolve(MemoryPool pool) { return pool != nullptr ? pool : &g_default_pool; }

int ClassOf(std::size_t size) {
    if (!kUseChunks) return kLargeBlock;
    for (int size_class = 0; size_class < kClassCount; ++size_class) {
        if (size <= kClassSizes[size_class]) return size_class;
    }
    return kLargeBlock;
}

BlockHeader *NewLargeBlock(ZQMemoryPool *pool, std::size_t size) {
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto *block = static_cast<BlockHeader *>(std::calloc(1, sizeof(BlockHeader) + size));
    if (block == nullptr) return nullptr;
    block->next = pool->large;
    if (pool->large != nullptr) pool->large->prev = block;
    pool->large = block;
    return block;
}

void UnlinkLargeBlock(ZQMemoryPool *pool, BlockHeader *block) {
    if (block->prev != nullptr) block->prev->next = block->next;
    else pool->large = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
}

bool AddChunk(ZQMemoryPool *pool) {
    auto *chunk = static_cast<Chunk *>(zqplatform::AllocatePages(kChunkSize));
    if (chunk == nullptr) return false;
    chunk->next = pool->chunks;
    pool->chunks = chunk;
    pool->bump = reinterpret_cast<char *>(chunk) + kChunkHeader;
    pool->bump_end = reinterpret_cast<char *>(chunk) + kChunkSize;
    return true;
}

BlockHeader *NewSmallBlock(ZQMemoryPool *pool, int size_class) {
    BlockHeader *block = pool->free_lists[size_class];
    std::size_t total = sizeof(BlockHeader) + kClassSizes[size_class];
    if (block != nullptr) {
        pool->free_lists[size_class] = block->next;
    } else {
        if (pool->bump == nullptr || static_cast<std::size_t>(pool->bump_end - pool->bump) < total) {
            if (!AddChunk(pool)) return nullptr;
        }
        block = reinterpret_cast<BlockHeader *>(pool->bump);
        pool->bump += total;
    }
    std::memset(block, 0, total);
    return block;
}

void ReleaseAll(ZQMemoryPool *pool) {
    for (BlockHeader *block = pool->large; block != nullptr;) {
        BlockHeader *next = block->next;
        std::free(block);
        block = next;
    }
    for (Chunk *chunk = pool->chunks; chunk != nullptr;) {
        Chunk *next = chunk->next;
        zqplatform::FreePages(chunk, kChunkSize);
        chunk = next;
    }
}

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
    ReleaseAll(pool);
    std::free(pool->name);
    std::free(pool);
}

void *ZQMEMMGR_AllocZ(MemoryPool pool, size_t size) {
    ZQMemoryPool *owner = Resolve(pool);
    int size_class = ClassOf(size);
    BlockHeader *block = size_class == kLargeBlock ? NewLargeBlock(owner, size) : NewSmallBlock(owner, size_class);
    if (block == nullptr) return nullptr;
    block->owner = owner;
    block->size_class = size_class;
    ++owner->live;
    return block + 1;
}

// The block goes back to the pool that gave it, whatever pool is named:
// returning it to another pool would corrupt both.
void ZQMEMMGR_Free(MemoryPool pool, void *block) {
    (void)pool;
    if (block == nullptr) return;
    BlockHeader *header = static_cast<BlockHeader *>(block) - 1;
    ZQMemoryPool *owner = header->owner;
    --owner->live;
    if (header->size_class == kLargeBlock) {
        UnlinkLargeBlock(owner, header);
        std::free(header);
        return;
    }
    header->next = owner->free_lists[header->size_class];
    owner->free_lists[header->size_class] = header;
}

size_t ZQMEMMGR_LiveBlocks(MemoryPool pool) { return Resolve(pool)->live; }

}  // extern "C"
