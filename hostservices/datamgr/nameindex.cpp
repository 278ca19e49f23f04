/*
 * Places entries by linear probing in a table whose power-of-two size lets a mask pick the slot;
 * Insert makes no room itself, so Reserve must run first.
 */
#include "nameindex.h"

#include <new>

namespace zqdatamgr {

void NameIndex::Place(std::vector<Slot> &slots, const Slot &slot) {
    std::size_t mask = slots.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots[i].id != kNone) i = (i + 1) & mask;
    slots[i] = slot;
}

void NameIndex::Reserve(std::size_t count) {
    if (count > SIZE_MAX / 4) throw std::bad_alloc();
    // Nine entries get 32 slots, since 16 is less than 18.
    std::size_t wanted = 16;
    while (wanted < count * 2) wanted *= 2;  // keeps probe runs short
    if (wanted <= slots_.size()) return;
    std::vector<Slot> grown(wanted, Slot{0, kNone});
    for (const Slot &slot : slots_)
        if (slot.id != kNone) Place(grown, slot);
    slots_.swap(grown);
}

void NameIndex::Insert(uint64_t hash, std::size_t id) {
    Place(slots_, Slot{hash, id});
    ++used_;
}

}  // namespace zqdatamgr
