// An open-addressing hash index from names to record ids. It stores only the
// hash and the id; the caller's matcher compares the names themselves, so no
// name is copied and building the index allocates nothing per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zqdatamgr {

class NameIndex {
public:
    static constexpr std::size_t kNone = SIZE_MAX;

    // The first id inserted under hash for which matches(id) holds, or kNone.
    template <class Matches>
    std::size_t Find(uint64_t hash, Matches matches) const {
        if (slots_.empty()) return kNone;
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.id == kNone) return kNone;
            if (slot.hash == hash && matches(slot.id)) return slot.id;
        }
    }

    // Makes room for count entries in all; may throw std::bad_alloc, and then
    // the index is unchanged.
    void Reserve(std::size_t count);
    // Adds an entry. Never throws once Reserve(size() + 1) has succeeded.
    void Insert(uint64_t hash, std::size_t id);
    std::size_t size() const { return used_; }

private:
    struct Slot {
        uint64_t hash;
        std::size_t id;
    };
    static void Place(std::vector<Slot> &slots, const Slot &slot);

    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t used_ = 0;
};

}  // namespace zqdatamgr
