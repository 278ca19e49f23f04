// Self-checking records: each record kind (a struct whose first two fields are
// `uint32_t tag` and `Record *self`) begins with a 32-bit tag and a
// pointer to itself. A record is accepted only when it is non-null, its self
// pointer equals its own address and its tag is the kind's value, in this
// order. Not foolproof, but it catches null, foreign and released handles.
#pragma once

#include <cstdint>

constexpr uint32_t kTagDescriptor = 0x5A504944;      // ZPID
constexpr uint32_t kTagLibraryHandle = 0x444C4942;   // DLIB
constexpr uint32_t kTagFileEnumerator = 0x46454E55;  // FENU
constexpr uint32_t kTagFileInfo = 0x46494E46;        // FINF

template <typename Record>
inline bool IsLiveRecord(const void *pointer, uint32_t tag) {
    if (pointer == nullptr) return false;
    const auto *record = static_cast<const Record *>(pointer);
    return record->self == pointer && record->tag == tag;
}

template <typename Record>
inline void MarkRecordLive(Record *record, uint32_t tag) {
    record->self = record;
    record->tag = tag;
}

// Releasing clears the self pointer first, so a stale handle fails the check.
template <typename Record>
inline void MarkRecordDead(Record *record) {
    record->tag = 0;
    record->self = nullptr;
}
