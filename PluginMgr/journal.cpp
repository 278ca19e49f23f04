// The crash journal's file (its layout in zqplatform/journallayout.h): a
// step costs two writes in place, the record over the slot, then its first
// byte.
#include "journal.h"

#include <new>
#include <string>
#include <vector>

#include "manager_state.h"
#include "messages.h"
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

// Why a file that a process left unfinished is quarantined.
constexpr char kStoppedTheHost[] = "stopped the host during its last load";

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

// The host hears why a journal it named is not used: most reasons are for
// its administrator to mend, some are another user's doing.
bool RefuseJournal(const char *path, const char *why) {
    ReportError("Crash journal <%s> not used: %s.", path, why);
    return false;
}

bool OpenJournal(const char *path) {
    const char *why = "it cannot be opened";
    g_manager.journal.file = zqplatform::OpenJournalFile(path, &why);
    if (g_manager.journal.file == nullptr) return RefuseJournal(path, why);
    std::vector<char> text(kLargestJournal + 1);
    long length = zqplatform::ReadJournalFile(g_manager.journal.file, text.data(), text.size());
    if (length >= 0 && static_cast<std::size_t>(length) <= kLargestJournal &&
        AdoptJournal(text, static_cast<std::size_t>(length)))
        return true;
    zqplatform::CloseJournalFile(g_manager.journal.file);
    g_manager.journal.file = nullptr;
    return RefuseJournal(path, "it holds no journal");
}

// Steps still in progress stay linked, so that each ends in order; none of
// them is in the next journal.
void CloseJournal() {
    zqplatform::CloseJournalFile(g_manager.journal.file);
    g_manager.journal.file = nullptr;
    g_manager.journal.quarantine.clear();
    for (JournalStepRecord *step = g_manager.journal.step; step != nullptr; step = step->enclosing)
        step->recorded = false;
}

bool IsQuarantined(const FileIdentity &identity) {
    for (const Entry &entry : g_manager.journal.quarantine) {
        if (SameIdentity(entry.identity, identity)) return true;
    }
    return false;
}

// One write: the record, over the slot's start.
bool WriteStep(const JournalStepRecord &step) {
    char area[kJournalSlotSize];
    std::size_t length =
        zqplatform::FormatJournalRecord(zqplatform::kJournalStepRunning, step.identity, step.path, area, sizeof area);
    return length != 0 && zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, area, length) != 0;
}

// A step is recorded only with a journal set and a file there to run.
bool IdentityToRecord(const char *path, FileIdentity *identity) {
    return g_manager.journal.file != nullptr && path != nullptr && zqplatform::GetFileIdentity(path, identity);
}

// The step becomes the innermost one in progress; recorded when a journal is
// set and the file is there to run.
void BeginStep(const char *path, const FileIdentity *identity, JournalStepRecord *step) {
    *step = JournalStepRecord{};
    step->path = path;
    if (identity != nullptr) step->identity = *identity;
    step->enclosing = g_manager.journal.step;
    g_manager.journal.step = step;
    step->recorded = identity != nullptr && WriteStep(*step);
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

JournalStep JournalBeginLoad(const char *path, JournalStepRecord *step) {
    FileIdentity identity{};
    bool known = IdentityToRecord(path, &identity);
    if (known && IsQuarantined(identity)) return JournalStep::kQuarantined;
    BeginStep(path, known ? &identity : nullptr, step);
    return JournalStep::kGoOn;
}

void JournalBeginExit(const char *path, JournalStepRecord *step) {
    FileIdentity identity{};
    BeginStep(path, IdentityToRecord(path, &identity) ? &identity : nullptr, step);
}

// When this step wrote the slot, the slot names the nearest enclosing step
// that was recorded again (a crash from here on is that plugin's), or else is
// marked returned.
void JournalEndStep(JournalStepRecord *step) {
    g_manager.journal.step = step->enclosing;
    if (g_manager.journal.file == nullptr || !step->recorded) return;
    JournalStepRecord *enclosing = step->enclosing;
    while (enclosing != nullptr && !enclosing->recorded) enclosing = enclosing->enclosing;
    if (enclosing != nullptr) {
        enclosing->recorded = WriteStep(*enclosing);
    } else {
        zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, &zqplatform::kJournalStepReturned, 1);
    }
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

// The walk goes over a copy, so that the callback may clear entries.
int PIMGR_EnumQuarantine(PIMGR_QuarantineFunc func, void *user) {
    if (g_manager.journal.file == nullptr || func == nullptr) return 0;
    try {
        std::vector<Entry> entries = g_manager.journal.quarantine;
        int visited = 0;
        for (const Entry &entry : entries) {
            ++visited;
            if (func(entry.path.c_str(), kStoppedTheHost, user) == 0) break;
        }
        return visited;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // extern "C"
