/*
 * Maps private zeroed pages outside the heap; freeing them needs the same size again.
 */
#include "zqplatform/pagemem.h"

#include <sys/mman.h>

void *zqplatform::AllocatePages(std::size_t size) {
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, not null.
    return block == MAP_FAILED ? nullptr : block;
}

void zqplatform::FreePages(void *block, std::size_t size) {
    if (block != nullptr) munmap(block, size);
}
