// An open-addressing hash index from names to record ids below 2^26. A slot
// is four bytes: the id and six bits of its name's hash, which spare the
// caller's matcher (which compares the names themselves) all but one probe
// in 64. Growing asks the caller for each entry's hash again, so no name is
// copied and the index costs under 14 bytes an entry even while it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zqdatamgr {

class NameIndex {
public:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr int kIdBits = 26;
    static constexpr uint32_t kLargestId = (1u << kIdBits) - 2;  // all ones, tagged 63, marks a free slot

    // The first id inserted under hash for which matches(id) holds, or kNone.
    template <class Matches>
    uint32_t Find(uint64_t hash, Matches matches) const {
        if (slots_.empty()) return kNone;
        std::size_t mask = slots_.size() - 1;
        uint32_t tag = Tag(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            uint32_t slot = slots_[i];
            if (slot == kFree) return kNone;
            if ((slot >> kIdBits) == tag && matches(slot & kIdMask)) return slot & kIdMask;
        }
    }

    // Makes room for count entries in all, placing each one again by
    // hash_of(id); may throw std::bad_alloc, and then the index is unchanged.
    template <class HashOf>
    void Reserve(std::size_t count, HashOf hash_of) {
        if (count > SIZE_MAX / 16) throw std::bad_alloc();
        std::size_t wanted = slots_.empty() ? 16 : slots_.size();
        while (count > wanted / 8 * 7) wanted *= 2;  // at most seven eighths full
        if (wanted <= slots_.size()) return;
        std::vector<uint32_t> grown(wanted, kFree);
        for (uint32_t slot : slots_)
            if (slot != kFree) Place(grown, hash_of(slot & kIdMask), slot & kIdMask);
        slots_.swap(grown);
    }
    // Adds an entry (id at most kLargestId). Never throws once
    // Reserve(size() + 1, ...) has succeeded.
    void Insert(uint64_t hash, uint32_t id) {
        Place(slots_, hash, id);
        ++used_;
    }
    std::size_t size() const { return used_; }

private:
    static constexpr uint32_t kFree = UINT32_MAX;
    static constexpr uint32_t kIdMask = (1u << kIdBits) - 1;

    // The hash's top bits: the slot's place comes from its low ones.
    static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> (64 - (32 - kIdBits))); }
    static void Place(std::vector<uint32_t> &slots, uint64_t hash, uint32_t id) {
        std::size_t mask = slots.size() - 1;
        std::size_t i = hash & mask;
        while (slots[i] != kFree) i = (i + 1) & mask;
        slots[i] = id | (Tag(hash) << kIdBits);
    }

    std::vector<uint32_t> slots_;  // a power of two in size
    std::size_t used_ = 0;
};

}  // namespace zqdatamgr
