// The crash journal's file as the manager writes it and pimgr reads it:
//   line 1: "ZQJOURNAL 2"
//   a slot of fixed size for the step in progress: "L <identity> <length> <path>\n"
//           while a step runs, its first byte turned to '-' when it returned
//   then one line per quarantined file:
//           "Q <identity> <length> <path> <length> <reason>\n"
//   and one per known file: "K <identity> <verdict>\n", the verdict 'P' for a
//           plugin that loaded cleanly, 'N' for a file passed over as no
//           plugin, 'R' for one whose load came back without harm but
//           rejected (incomplete, a bad UUID, a refusal of the loader)
// where <identity> is "<device> <file> <size> <write time> <change time>" in
// decimal and each <length> that of the text after it in bytes, so that any
// path or reason reads back whole. Quarantine paths are absolute.
// Version 1 ("ZQJOURNAL 1") had no change time, no reason and no known files;
// it is still read. A record is read exactly as it is written, one space
// between fields; its lengths are checked against the text, since another
// process may have written it.
// Text only, and nothing here allocates (and so nothing throws): the manager
// uses it behind its C interface.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zqportable/fileidentity.h"

namespace zqplatform {

constexpr char kJournalMagic[] = "ZQJOURNAL 2\n";
constexpr char kJournalMagicVersion1[] = "ZQJOURNAL 1\n";
constexpr std::size_t kJournalMagicLength = sizeof kJournalMagic - 1;
constexpr std::size_t kJournalSlotSize = 4400;
constexpr std::size_t kJournalQuarantineAt = kJournalMagicLength + kJournalSlotSize;
// A reason longer than this is cut when written and refused when read.
constexpr std::size_t kJournalReasonLimit = 512;

constexpr char kJournalStepRunning = 'L';
constexpr char kJournalStepReturned = '-';
constexpr char kJournalQuarantined = 'Q';
constexpr char kJournalKnown = 'K';
constexpr char kKnownPlugin = 'P';
constexpr char kKnownNotAPlugin = 'N';
constexpr char kKnownRejected = 'R';

// One record, its texts still inside the text it was read from.
struct JournalRecord {
    char kind;
    FileIdentity identity;
    const char *path;  // not terminated; nullptr for a known file
    std::size_t path_length;
    const char *reason;  // not terminated; nullptr unless quarantined in version 2
    std::size_t reason_length;
    char verdict;  // a known file's
};

namespace journal_detail {

// Numbers go through to_chars, not snprintf: two records are formatted for
// every plugin loaded and shut down, and a format string's parsing cost more
// than the rest of the journal's work on that path. Every record writes its
// numbers this one way.
template <typename Number>
inline bool PutNumber(char **at, char *end, Number value) noexcept {
    std::to_chars_result written = std::to_chars(*at, end, value);
    if (written.ec != std::errc() || written.ptr == end) return false;
    *written.ptr = ' ';
    *at = written.ptr + 1;
    return true;
}

// "<kind> <identity> " at area; its length, or -1 when it does not fit.
inline int FormatIdentity(char kind, const FileIdentity &identity, char *area, std::size_t room) noexcept {
    if (room < 2) return -1;
    char *at = area;
    char *end = area + room;
    *at++ = kind;
    *at++ = ' ';
    if (!PutNumber(&at, end, identity.device) || !PutNumber(&at, end, identity.file) ||
        !PutNumber(&at, end, identity.size) || !PutNumber(&at, end, identity.write_time) ||
        !PutNumber(&at, end, identity.change_time))
        return -1;
    return static_cast<int>(at - area);
}

}  // namespace journal_detail

// "<kind> <identity> <length> <path>\n" into area, for the slot; its length,
// or 0 when it does not fit.
inline std::size_t FormatJournalRecord(char kind, const FileIdentity &identity, const char *path, char *area,
                                       std::size_t room) noexcept {
    std::size_t length = std::strlen(path);
    int head = journal_detail::FormatIdentity(kind, identity, area, room);
    if (head < 0) return 0;
    char *next = area + head;
    if (!journal_detail::PutNumber(&next, area + room, length)) return 0;
    std::size_t at = static_cast<std::size_t>(next - area);
    if (at + length + 1 > room) return 0;
    std::memcpy(area + at, path, length);
    area[at + length] = '\n';
    return at + length + 1;
}

// "Q <identity> <length> <path> <length> <reason>\n" into area; the reason
// cut at kJournalReasonLimit. Its length, or 0 when it does not fit.
inline std::size_t FormatQuarantineRecord(const FileIdentity &identity, const char *path, const char *reason,
                                          char *area, std::size_t room) noexcept {
    std::size_t head = FormatJournalRecord(kJournalQuarantined, identity, path, area, room);
    std::size_t length = std::strlen(reason);
    if (length > kJournalReasonLimit) length = kJournalReasonLimit;
    if (head == 0) return 0;
    area[head - 1] = ' ';  // the path's newline: the reason follows
    char *next = area + head;
    if (!journal_detail::PutNumber(&next, area + room, length)) return 0;
    std::size_t at = static_cast<std::size_t>(next - area);
    if (at + length + 1 > room) return 0;
    std::memcpy(area + at, reason, length);
    area[at + length] = '\n';
    return at + length + 1;
}

// "K <identity> <verdict>\n" into area; its length, or 0 when it does not fit.
inline std::size_t FormatKnownRecord(const FileIdentity &identity, char verdict, char *area,
                                     std::size_t room) noexcept {
    int head = journal_detail::FormatIdentity(kJournalKnown, identity, area, room);
    if (head < 0 || static_cast<std::size_t>(head) + 2 > room) return 0;
    area[head] = verdict;
    area[head + 1] = '\n';
    return static_cast<std::size_t>(head) + 2;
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

inline bool ReadIdentity(const char **at, const char *end, int version, FileIdentity *identity) noexcept {
    identity->change_time = 0;
    return ReadUnsigned(at, end, &identity->device) && ReadUnsigned(at, end, &identity->file) &&
           ReadUnsigned(at, end, &identity->size) && ReadSigned(at, end, &identity->write_time) &&
           (version < 2 || ReadSigned(at, end, &identity->change_time));
}

// "<length> <text>" at *at, followed by the byte after; *at moves to that byte.
inline bool ReadCounted(const char **at, const char *end, uint64_t limit, char after, const char **text,
                        std::size_t *length) noexcept {
    uint64_t count = 0;
    if (!ReadUnsigned(at, end, &count) || count > limit) return false;
    if (static_cast<uint64_t>(end - *at) <= count || (*at)[count] != after) return false;
    *text = *at;
    *length = static_cast<std::size_t>(count);
    *at += count;
    return true;
}

}  // namespace journal_detail

// Reads the record at text, which must end by end, in the given version's
// form; *next moves past it. false, and nothing changed, when there is no
// whole record there.
inline bool ParseJournalRecord(const char *text, const char *end, JournalRecord *record, const char **next,
                               int version = 2) noexcept {
    using namespace journal_detail;
    JournalRecord read{};
    if (end - text < 2 || text[1] != ' ') return false;
    read.kind = text[0];
    const char *at = text + 2;
    if (!ReadIdentity(&at, end, version, &read.identity)) return false;
    if (read.kind == kJournalKnown) {
        if (version < 2 || end - at < 2 || at[1] != '\n') return false;
        read.verdict = at[0];
        if (read.verdict != kKnownPlugin && read.verdict != kKnownNotAPlugin && read.verdict != kKnownRejected)
            return false;
        at += 2;
    } else {
        bool with_reason = version >= 2 && read.kind == kJournalQuarantined;
        if (!ReadCounted(&at, end, UINT64_MAX, with_reason ? ' ' : '\n', &read.path, &read.path_length)) return false;
        ++at;
        if (with_reason) {
            if (!ReadCounted(&at, end, kJournalReasonLimit, '\n', &read.reason, &read.reason_length)) return false;
            ++at;
        }
    }
    *record = read;
    *next = at;
    return true;
}

// The journal version text starts with (1 or 2), 0 when it is no journal or
// lacks the whole slot.
inline int JournalVersion(const char *text, std::size_t length) noexcept {
    if (length < kJournalQuarantineAt) return 0;
    if (std::memcmp(text, kJournalMagic, kJournalMagicLength) == 0) return 2;
    if (std::memcmp(text, kJournalMagicVersion1, kJournalMagicLength) == 0) return 1;
    return 0;
}

// Whether text (length bytes) starts as a journal, with the whole slot.
inline bool HoldsJournal(const char *text, std::size_t length) noexcept { return JournalVersion(text, length) != 0; }

// The step a process began and has not seen return, from a text that holds a journal.
inline bool ReadUnfinishedStep(const char *text, JournalRecord *step) noexcept {
    const char *slot = text + kJournalMagicLength;
    int version = std::memcmp(text, kJournalMagicVersion1, kJournalMagicLength) == 0 ? 1 : 2;
    JournalRecord read{};
    const char *next = nullptr;
    if (!ParseJournalRecord(slot, slot + kJournalSlotSize, &read, &next, version) || read.kind != kJournalStepRunning)
        return false;
    *step = read;
    return true;
}

// The record after the slot at *at (start at kJournalQuarantineAt), and *at
// past it. false at the end of the text, and at a damaged line: what follows
// it is dropped.
inline bool NextJournalRecord(const char **at, const char *end, JournalRecord *entry, int version = 2) noexcept {
    JournalRecord read{};
    const char *next = nullptr;
    if (*at >= end || !ParseJournalRecord(*at, end, &read, &next, version)) return false;
    if (read.kind != kJournalQuarantined && read.kind != kJournalKnown) return false;
    *entry = read;
    *at = next;
    return true;
}

// The next quarantine line from *at, passing over known files.
inline bool NextQuarantined(const char **at, const char *end, JournalRecord *entry, int version = 2) noexcept {
    JournalRecord read{};
    while (NextJournalRecord(at, end, &read, version)) {
        if (read.kind != kJournalQuarantined) continue;
        *entry = read;
        return true;
    }
    return false;
}

}  // namespace zqplatform
