// The crash journal's file (its layout in zqplatform/journallayout.h): a
// step costs two writes in place, the record over the slot, then its first
// byte.
#include "journal.h"

#include <new>
#include <string>
#include <vector>

#include "manager_state.h"
#include "zqplatform/journalfile.h"
#include "zqplatform/journallayout.h"
#include "zqpluginmgr.h"

namespace {

using zqplatform::FileIdentity;
using zqplatform::JournalRecord;
using zqplatform::kJournalMagic;
using zqplatform::kJournalMagicLength;
using zqplatform::kJournalQuarantineAt;
using zqplatform::kJournalSlotSize;

// A journal larger than this is no journal of ours.
constexpr std::size_t kLargestJournal = 4u << 20;

using Entry = QuarantineEntry;

bool SameIdentity(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.file == b.file && a.size == b.size && a.write_time == b.write_time;
}

Entry ToEntry(const JournalRecord &record) {
    return Entry{record.identity, std::string(record.path, record.path_length)};
}

// The quarantined files of the text after the slot; a damaged tail is dropped.
void ParseQuarantine(const char *text, const char *end) {
    JournalRecord record{};
    while (zqplatform::NextQuarantined(&text, end, &record)) g_manager.journal.quarantine.push_back(ToEntry(record));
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
    std::string slot(kJournalSlotSize, ' ');
    slot[0] = zqplatform::kJournalStepReturned;
    slot[kJournalSlotSize - 1] = '\n';
    return zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, slot.data(), slot.size()) != 0;
}

bool WriteQuarantine() {
    std::string lines;
    char area[kJournalSlotSize];
    for (const Entry &entry : g_manager.journal.quarantine) {
        std::size_t length = zqplatform::FormatJournalRecord(zqplatform::kJournalQuarantined, entry.identity,
                                                             entry.path.c_str(), area, sizeof area);
        lines.append(area, length);
    }
    return zqplatform::WriteJournalFile(g_manager.journal.file, kJournalQuarantineAt, lines.data(), lines.size()) &&
           zqplatform::TruncateJournalFile(g_manager.journal.file, kJournalQuarantineAt + lines.size());
}

// Takes in what the file holds: its quarantine, and the step a process left
// unfinished, which joins the quarantine.
bool AdoptJournal(const std::vector<char> &text, std::size_t length) {
    if (length == 0) {
        return zqplatform::WriteJournalFile(g_manager.journal.file, 0, kJournalMagic, kJournalMagicLength) &&
               WriteSlotIdle() && WriteQuarantine();
    }
    if (!zqplatform::HoldsJournal(text.data(), length)) return false;
    ParseQuarantine(text.data() + kJournalQuarantineAt, text.data() + length);
    JournalRecord unfinished{};
    if (zqplatform::ReadUnfinishedStep(text.data(), &unfinished))
        g_manager.journal.quarantine.push_back(ToEntry(unfinished));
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
    char area[kJournalSlotSize];
    std::size_t length =
        zqplatform::FormatJournalRecord(zqplatform::kJournalStepRunning, identity, path, area, sizeof area);
    g_manager.journal.step_recorded =
        length != 0 && zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, area, length) != 0;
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
    zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, &zqplatform::kJournalStepReturned, 1);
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
