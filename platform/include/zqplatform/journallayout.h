// The crash journal's file as the manager writes it and pimgr reads it:
//   line 1: "ZQJOURNAL 1"
//   a slot of fixed size for the step in progress: "L <identity> <length> <path>\n"
//           while a step runs, its first byte turned to '-' when it returned
//   then one line per quarantined file: "Q <identity> <length> <path>\n"
// where <identity> is "<device> <file> <size> <write time>" in decimal and
// <length> the path's length in bytes, so that any path reads back whole.
// A record is read exactly as it is written, one space between fields.
// Text only, and nothing here allocates (and so nothing throws): the manager
// uses it behind its C interface.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zqplatform/journalfile.h"

namespace zqplatform {

constexpr char kJournalMagic[] = "ZQJOURNAL 1\n";
constexpr std::size_t kJournalMagicLength = sizeof kJournalMagic - 1;
constexpr std::size_t kJournalSlotSize = 4400;
constexpr std::size_t kJournalQuarantineAt = kJournalMagicLength + kJournalSlotSize;

constexpr char kJournalStepRunning = 'L';
constexpr char kJournalStepReturned = '-';
constexpr char kJournalQuarantined = 'Q';

// One record, its path still inside the text it was read from.
struct JournalRecord {
    char kind;
    FileIdentity identity;
    const char *path;  // not terminated
    std::size_t path_length;
};

// "<kind> <identity> <length> <path>\n" into area; its length, or 0 when it does not fit.
inline std::size_t FormatJournalRecord(char kind, const FileIdentity &identity, const char *path, char *area,
                                       std::size_t room) noexcept {
    std::size_t length = std::strlen(path);
    int head = std::snprintf(area, room, "%c %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %zu ", kind,
                             identity.device, identity.file, identity.size, identity.write_time, length);
    if (head < 0 || static_cast<std::size_t>(head) + length + 1 > room) return 0;
    std::memcpy(area + head, path, length);
    area[head + length] = '\n';
    return static_cast<std::size_t>(head) + length + 1;
}

namespace journal_detail {

// Decimal digits at *at up to the space that ends them; *at moves past the space.
inline bool ReadDigits(const char **at, const char *end, uint64_t limit, uint64_t *value) noexcept {
    const char *text = *at;
    uint64_t number = 0;
    if (text == end || *text < '0' || *text > '9') return false;
    for (; text != end && *text >= '0' && *text <= '9'; ++text) {
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        if (number > (limit - digit) / 10) return false;
        number = number * 10 + digit;
    }
    if (text == end || *text != ' ') return false;
    *value = number;
    *at = text + 1;
    return true;
}

inline bool ReadUnsigned(const char **at, const char *end, uint64_t *value) noexcept {
    return ReadDigits(at, end, UINT64_MAX, value);
}

inline bool ReadSigned(const char **at, const char *end, int64_t *value) noexcept {
    bool negative = *at != end && **at == '-';
    const char *digits = negative ? *at + 1 : *at;
    uint64_t magnitude = 0;
    if (!ReadDigits(&digits, end, negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX}, &magnitude)) return false;
    // The most negative value has no positive twin: negate one less.
    *value = negative && magnitude != 0 ? -static_cast<int64_t>(magnitude - 1) - 1 : static_cast<int64_t>(magnitude);
    *at = digits;
    return true;
}

}  // namespace journal_detail

// Reads the record at text, which must end by end; *next moves past it.
// false, and nothing changed, when there is no whole record there.
inline bool ParseJournalRecord(const char *text, const char *end, JournalRecord *record, const char **next) noexcept {
    using namespace journal_detail;
    JournalRecord read{};
    uint64_t length = 0;
    if (end - text < 2 || text[1] != ' ') return false;
    read.kind = text[0];
    const char *at = text + 2;
    if (!ReadUnsigned(&at, end, &read.identity.device) || !ReadUnsigned(&at, end, &read.identity.file) ||
        !ReadUnsigned(&at, end, &read.identity.size) || !ReadSigned(&at, end, &read.identity.write_time) ||
        !ReadUnsigned(&at, end, &length))
        return false;
    if (static_cast<uint64_t>(end - at) <= length || at[length] != '\n') return false;
    read.path = at;
    read.path_length = static_cast<std::size_t>(length);
    *record = read;
    *next = at + length + 1;
    return true;
}

// Whether text (length bytes) starts as a journal, with the whole slot.
inline bool HoldsJournal(const char *text, std::size_t length) noexcept {
    return length >= kJournalQuarantineAt && std::memcmp(text, kJournalMagic, kJournalMagicLength) == 0;
}

// The step a process began and has not seen return, from a text that holds a journal.
inline bool ReadUnfinishedStep(const char *text, JournalRecord *step) noexcept {
    const char *slot = text + kJournalMagicLength;
    JournalRecord read{};
    const char *next = nullptr;
    if (!ParseJournalRecord(slot, slot + kJournalSlotSize, &read, &next) || read.kind != kJournalStepRunning)
        return false;
    *step = read;
    return true;
}

// The quarantine line at *at (start at kJournalQuarantineAt), and *at past it.
// false at the end of the text, and at a damaged line: what follows it is dropped.
inline bool NextQuarantined(const char **at, const char *end, JournalRecord *entry) noexcept {
    JournalRecord read{};
    const char *next = nullptr;
    if (*at >= end || !ParseJournalRecord(*at, end, &read, &next) || read.kind != kJournalQuarantined) return false;
    *entry = read;
    *at = next;
    return true;
}

}  // namespace zqplatform
