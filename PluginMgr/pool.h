// The library's memory: every allocation and release, in every part of the
// manager, goes through these two wrappers and the pool that PIMGR_Init kept
// (NULL, the default pool, until then).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zqessential.h"

void SetLibraryPool(MemoryPool pool);
MemoryPool LibraryPool();
// A zero-filled block, or nullptr.
void *PoolAllocZ(std::size_t size);
// Releases a block that PoolAllocZ gave; nullptr: nothing.
void PoolFree(void *block);

#include <new>

// An allocator for standard containers that takes their memory from the
// library's pool. Throws std::bad_alloc when the pool has none; callers catch
// it before it can reach the C boundary.
template <typename T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U> &) {}
    T *allocate(std::size_t count) {
        void *block = count <= SIZE_MAX / sizeof(T) ? PoolAllocZ(count * sizeof(T)) : nullptr;
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T *>(block);
    }
    void deallocate(T *block, std::size_t) { PoolFree(block); }
    template <typename U>
    bool operator==(const PoolAllocator<U> &) const {
        return true;
    }
    template <typename U>
    bool operator!=(const PoolAllocator<U> &) const {
        return false;
    }
};
