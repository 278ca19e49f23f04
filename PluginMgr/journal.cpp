// The crash journal's file holds, as text that a person or pimgr can read:
//   line 1: "ZQJOURNAL 1"
//   a slot of fixed size for the step in progress: "L <identity> <length> <path>\n"
//           while a step runs, its first byte turned to '-' when it returned
//   then one line per quarantined file: "Q <identity> <length> <path>\n"
// where <identity> is "<device> <file> <size> <write time>" in decimal and
// <length> the path's length in bytes, so that any path reads back whole.
// A step costs two writes in place: the record, then one byte.
#include "journal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "manager_state.h"
#include "zqplatform/journalfile.h"
#include "zqpluginmgr.h"

namespace {

using zqplatform::FileIdentity;

constexpr char kMagic[] = "ZQJOURNAL 1\n";
constexpr std::size_t kMagicLength = sizeof kMagic - 1;
constexpr std::size_t kSlotSize = 4400;
constexpr std::size_t kQuarantineAt = kMagicLength + kSlotSize;
// A journal larger than this is no journal of ours.
constexpr std::size_t kLargestJournal = 4u << 20;

using Entry = QuarantineEntry;

bool SameIdentity(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.file == b.file && a.size == b.size && a.write_time == b.write_time;
}

// "<kind> <identity> <length> <path>\n" into area; its length, or 0 when it does not fit.
std::size_t FormatRecord(char kind, const FileIdentity &identity, const char *path, char *area, std::size_t room) {
    std::size_t length = std::strlen(path);
    int head = std::snprintf(area, room, "%c %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %zu ", kind,
                             identity.device, identity.file, identity.size, identity.write_time, length);
    if (head < 0 || static_cast<std::size_t>(head) + length + 1 > room) return 0;
    std::memcpy(area + head, path, length);
    area[head + length] = '\n';
    return static_cast<std::size_t>(head) + length + 1;
}

// Reads one record at text; advances *next past it. false when malformed.
bool ParseRecord(const char *text, const char *end, char *kind, Entry *entry, const char **next) {
    FileIdentity identity{};
    std::size_t length = 0;
    int used = 0;
    if (std::sscanf(text, "%c %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %zu %n", kind, &identity.device,
                    &identity.file, &identity.size, &identity.write_time, &length, &used) != 6 ||
        used == 0)
        return false;
    const char *path = text + used;
    if (path > end || static_cast<std::size_t>(end - path) < length + 1 || path[length] != '\n') return false;
    entry->identity = identity;
    entry->path.assign(path, length);
    *next = path + length + 1;
    return true;
}

// The quarantined files of the text after the slot; a damaged tail is dropped.
void ParseQuarantine(const char *text, const char *end) {
    while (text < end) {
        char kind = 0;
        Entry entry;
        if (!ParseRecord(text, end, &kind, &entry, &text) || kind != 'Q') return;
        g_manager.journal.quarantine.push_back(entry);
    }
}

// A file that was changed or removed since it stopped the host is tried again.
void DropChangedFiles() {
    std::vector<Entry> kept;
    for (const Entry &entry : g_manager.journal.quarantine) {
        FileIdentity now{};
        if (zqplatform::GetFileIdentity(entry.path.c_str(), &now) && SameIdentity(now, entry.identity))
            kept.push_back(entry);
    }
    g_manager.journal.quarantine.swap(kept);
}

bool WriteSlotIdle() {
    std::string slot(kSlotSize, ' ');
    slot[0] = '-';
    slot[kSlotSize - 1] = '\n';
    return zqplatform::WriteJournalFile(g_manager.journal.file, kMagicLength, slot.data(), slot.size()) != 0;
}

bool WriteQuarantine() {
    std::string lines;
    char area[kSlotSize];
    for (const Entry &entry : g_manager.journal.quarantine) {
        std::size_t length = FormatRecord('Q', entry.identity, entry.path.c_str(), area, sizeof area);
        lines.append(area, length);
    }
    return zqplatform::WriteJournalFile(g_manager.journal.file, kQuarantineAt, lines.data(), lines.size()) &&
           zqplatform::TruncateJournalFile(g_manager.journal.file, kQuarantineAt + lines.size());
}

// Takes in what the file holds: its quarantine, and the step a process left
// unfinished, which joins the quarantine.
bool AdoptJournal(const std::vector<char> &text, std::size_t length) {
    if (length == 0) {
        return zqplatform::WriteJournalFile(g_manager.journal.file, 0, kMagic, kMagicLength) && WriteSlotIdle() &&
               WriteQuarantine();
    }
    if (length < kQuarantineAt || std::memcmp(text.data(), kMagic, kMagicLength) != 0) return false;
    const char *slot = text.data() + kMagicLength;
    ParseQuarantine(text.data() + kQuarantineAt, text.data() + length);
    char kind = 0;
    Entry unfinished;
    const char *next = nullptr;
    if (slot[0] == 'L' && ParseRecord(slot, slot + kSlotSize, &kind, &unfinished, &next))
        g_manager.journal.quarantine.push_back(unfinished);
    DropChangedFiles();
    return WriteQuarantine() && WriteSlotIdle();
}

bool OpenJournal(const char *path) {
    g_manager.journal.file = zqplatform::OpenJournalFile(path);
    if (g_manager.journal.file == nullptr) return false;
    std::vector<char> text(kLargestJournal + 1);
    long length = zqplatform::ReadJournalFile(g_manager.journal.file, text.data(), text.size());
    if (length >= 0 && static_cast<std::size_t>(length) <= kLargestJournal &&
        AdoptJournal(text, static_cast<std::size_t>(length)))
        return true;
    zqplatform::CloseJournalFile(g_manager.journal.file);
    g_manager.journal.file = nullptr;
    return false;
}

void CloseJournal() {
    zqplatform::CloseJournalFile(g_manager.journal.file);
    g_manager.journal.file = nullptr;
    g_manager.journal.quarantine.clear();
    g_manager.journal.step_recorded = false;
}

bool IsQuarantined(const FileIdentity &identity) {
    for (const Entry &entry : g_manager.journal.quarantine) {
        if (SameIdentity(entry.identity, identity)) return true;
    }
    return false;
}

// One write: the record, over the slot's start.
void RecordStep(const char *path, const FileIdentity &identity) {
    char area[kSlotSize];
    std::size_t length = FormatRecord('L', identity, path, area, sizeof area);
    g_manager.journal.step_recorded =
        length != 0 && zqplatform::WriteJournalFile(g_manager.journal.file, kMagicLength, area, length) != 0;
}

bool RemoveFromQuarantine(const char *path) {
    std::size_t before = g_manager.journal.quarantine.size();
    std::vector<Entry> kept;
    for (const Entry &entry : g_manager.journal.quarantine) {
        if (path != nullptr && entry.path != path) kept.push_back(entry);
    }
    g_manager.journal.quarantine.swap(kept);
    if (g_manager.journal.quarantine.size() == before) return false;
    WriteQuarantine();
    return true;
}

}  // namespace

JournalStep JournalBeginLoad(const char *path) {
    if (g_manager.journal.file == nullptr || path == nullptr) return JournalStep::kGoOn;
    FileIdentity identity{};
    if (!zqplatform::GetFileIdentity(path, &identity)) return JournalStep::kGoOn;  // nothing there to run
    if (IsQuarantined(identity)) return JournalStep::kQuarantined;
    RecordStep(path, identity);
    return JournalStep::kGoOn;
}

void JournalBeginExit(const char *path) {
    FileIdentity identity{};
    if (g_manager.journal.file == nullptr || path == nullptr || !zqplatform::GetFileIdentity(path, &identity)) return;
    RecordStep(path, identity);
}

void JournalEndStep() {
    if (g_manager.journal.file == nullptr || !g_manager.journal.step_recorded) return;
    zqplatform::WriteJournalFile(g_manager.journal.file, kMagicLength, "-", 1);
    g_manager.journal.step_recorded = false;
}

extern "C" {

// Nothing of the C++ library's errors may leave through the C interface: out
// of memory the journal is simply not in use.
int PIMGR_SetCrashJournal(const char *path) {
    CloseJournal();
    if (path == nullptr || path[0] == '\0') return 0;
    try {
        return OpenJournal(path) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        CloseJournal();
        return 0;
    }
}

int PIMGR_ClearQuarantine(const char *path) {
    if (g_manager.journal.file == nullptr) return 0;
    try {
        return RemoveFromQuarantine(path) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // extern "C"
