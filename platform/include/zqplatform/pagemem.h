// Memory straight from the system's page allocator, apart from the C
// library's heap.
#pragma once

#include <cstddef>

namespace zqplatform {

// size bytes of zero-filled, read-write pages, or nullptr.
void *AllocatePages(std::size_t size);
// Returns what AllocatePages gave; size as given to it. nullptr: nothing.
void FreePages(void *block, std::size_t size);

}  // namespace zqplatform
