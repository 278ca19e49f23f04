// Pointer arrays: a growable vector of pointers whose memory comes from a pool.
#include <cstring>

#include "zqessential.h"

// Appends fill items up to capacity; when length reaches it, Grow moves the pointers into a block
// twice as large from the same pool. Slots 0 to length - 1 hold the items in append order, and
// removal shifts later ones down without shrinking the block.
struct PtrArray {
    MemoryPool pool;
    void **items;
    int length;
    int capacity;
};

namespace {

constexpr int kInitialCapacity = 8;

bool Grow(PtrArray *array) {
    if (array->capacity > INT32_MAX / 2) return false;
    // Capacity runs 0, 8, 16, 32; the check above keeps the doubling within int.
    int capacity = array->capacity == 0 ? kInitialCapacity : array->capacity * 2;
    auto *items = static_cast<void **>(ZQMEMMGR_AllocZ(array->pool, sizeof(void *) * capacity));
    // The old block is still in place, so a failed growth leaves the array unchanged.
    if (items == nullptr) return false;
    if (array->length > 0) std::memcpy(items, array->items, sizeof(void *) * array->length);
    ZQMEMMGR_Free(array->pool, array->items);
    array->items = items;
    array->capacity = capacity;
    return true;
}

bool InRange(const PtrArray *array, int index) { return index >= 0 && index < array->length; }

}  // namespace

extern "C" {

PtrArray *PtrArrayNew(MemoryPool pool) {
    auto *array = static_cast<PtrArray *>(ZQMEMMGR_AllocZ(pool, sizeof(PtrArray)));
    // Zero-filling already gives null items and zero length and capacity, so the first append
    // grows.
    if (array != nullptr) array->pool = pool;
    return array;
}

int PtrArrayAppend(PtrArray *array, void *item) {
    if (array == nullptr) return 0;
    if (array->length == array->capacity && !Grow(array)) return 0;
    array->items[array->length++] = item;
    return 1;
}

int PtrArrayLength(const PtrArray *array) { return array != nullptr ? array->length : 0; }

void *PtrArrayGet(const PtrArray *array, int index) {
    if (array == nullptr || !InRange(array, index)) return nullptr;
    return array->items[index];
}

int PtrArrayRemove(PtrArray *array, int index) {
    if (array == nullptr || !InRange(array, index)) return 0;
    // With length 5 and index 1, the 3 items behind move down one slot.
    int behind = array->length - index - 1;
    if (behind > 0) std::memmove(&array->items[index], &array->items[index + 1], sizeof(void *) * behind);
    --array->length;
    return 1;
}

void PtrArrayFree(PtrArray *array) {
    if (array == nullptr) return;
    // Must come first, since pool and items are read from array.
    ZQMEMMGR_Free(array->pool, array->items);
    ZQMEMMGR_Free(array->pool, array);
}

}  // extern "C"
