#include "zqplatform/pagemem.h"

#include <windows.h>

void *zqplatform::AllocatePages(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// MEM_RELEASE frees the whole reservation and wants 0 as its size.
void zqplatform::FreePages(void *block, std::size_t) {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}
