// The crash journal's file (its layout in zqportable/journallayout.h): its
// head (the magic line and the step slot) is mapped shared, so that a step
// costs stores into memory and no system call: the record over the slot,
// then its first byte. A file newly known is one record appended; the whole tail (the
// quarantine, then the known files) is written again only when the quarantine
// changes, and when the journal is taken and the tail it holds is not the one
// it would write.
#include "journal.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "manager_state.h"
#include "messages.h"
#include "pool.h"
#include "zqplatform/dynlib.h"
#include "zqplatform/fileprobe.h"
#include "zqplatform/journalfile.h"
#include "zqplatform/processend.h"
#include "zqpluginmgr.h"
#include "zqportable/journallayout.h"

namespace {

using zqplatform::FileIdentity;
using zqplatform::JournalRecord;
using zqplatform::kJournalMagic;
using zqplatform::kJournalMagicLength;
using zqplatform::kJournalQuarantineAt;
using zqplatform::kJournalSlotSize;

// A journal larger than this is no journal of ours.
constexpr std::size_t kLargestJournal = 4u << 20;
// The tail never grows past this: the known files are only a saving, and
// some are left out (then probed again) rather than let the journal become
// unreadable.
constexpr std::size_t kLargestTail = kLargestJournal - kJournalQuarantineAt;
// Room for a path made absolute.
constexpr std::size_t kPathArea = 4096;

using Entry = QuarantineEntry;

// Why a file that a process left unfinished is quarantined.
constexpr char kStoppedTheHost[] = "stopped the host during its last load";

}  // namespace

// The known files by device and file number; a record whose other members
// differ from the file's is of an older version of it.
struct KnownFiles {
    struct Key {
        uint64_t device, file;
        bool operator==(const Key &other) const { return device == other.device && file == other.file; }
    };
    struct Hash {
        std::size_t operator()(const Key &key) const {
            return std::hash<uint64_t>()(key.file ^ (key.device * 0x9E3779B97F4A7C15ull));
        }
    };
    struct Known {
        FileIdentity identity;
        char verdict;
    };
    std::unordered_map<Key, Known, Hash> files;
    // The plugins loaded under this journal, by path, with the identity they
    // were loaded with: their zqpExit step is recorded without a second look.
    std::unordered_map<std::string, FileIdentity> loaded;
    // For those found through a relative path, the absolute path their load
    // step named: their zqpExit step names the same file.
    std::unordered_map<std::string, std::string> resolved;
};

namespace {

KnownFiles::Key KeyOf(const FileIdentity &identity) { return {identity.device, identity.file}; }

// A version 1 record has no change time: the first four members decide.
bool SameOlderIdentity(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.file == b.file && a.size == b.size && a.write_time == b.write_time;
}

std::string AbsolutePathOf(const char *path) {
    char absolute[kPathArea];
    return zqplatform::MakeAbsolutePath(path, absolute, sizeof absolute) ? std::string(absolute) : std::string(path);
}

// A record read back keeps its own reason; one without (version 1) or with
// the journal's own words for it stopped the host.
Entry ToEntry(const JournalRecord &record, const char *reason) {
    Entry entry{record.identity, std::string(record.path, record.path_length), reason, QuarantineKind::kStoppedTheHost};
    if (record.reason != nullptr) entry.reason.assign(record.reason, record.reason_length);
    if (entry.reason != kStoppedTheHost) entry.kind = QuarantineKind::kHarmedTheProbe;
    return entry;
}

void Remember(const FileIdentity &identity, char verdict) {
    g_manager.journal.known->files[KeyOf(identity)] = KnownFiles::Known{identity, verdict};
}

// The records of the text after the slot; a damaged tail is dropped.
// Whether every byte was a record, each of another file (the tail is then
// the one this journal would write).
bool ParseTail(const char *text, const char *end, int version) {
    JournalRecord record{};
    std::size_t records = 0;
    while (zqplatform::NextJournalRecord(&text, end, &record, version)) {
        ++records;
        if (record.kind == zqplatform::kJournalQuarantined)
            g_manager.journal.quarantine.push_back(ToEntry(record, kStoppedTheHost));
        else Remember(record.identity, record.verdict);
    }
    return text == end && records == g_manager.journal.quarantine.size() + g_manager.journal.known->files.size();
}

bool IsAbsolute(const std::string &path) { return AbsolutePathOf(path.c_str()) == path; }

// Whether the entry still names the file at its path. A file changed or
// replaced since is tried again, and so is one that is gone from its absolute
// path; a path that cannot be looked at for another reason (no permission, a
// relative path of version 1 that does not lead there from here) keeps its
// entry. A version 1 entry takes the change time of the file it still names,
// and its absolute path.
bool StillQuarantined(Entry *entry, int version) {
    FileIdentity now{};
    if (!zqplatform::GetFileIdentity(entry->path.c_str(), &now))
        return !IsAbsolute(entry->path) || !zqplatform::NothingAtPath(entry->path.c_str());
    if (version >= 2) return SameIdentity(now, entry->identity);
    if (!SameOlderIdentity(now, entry->identity)) return false;
    entry->identity = now;
    entry->path = AbsolutePathOf(entry->path.c_str());
    return true;
}

void DropChangedFiles(int version) {
    std::vector<Entry> kept;
    for (Entry &entry : g_manager.journal.quarantine) {
        if (StillQuarantined(&entry, version)) kept.push_back(entry);
    }
    g_manager.journal.quarantine.swap(kept);
}

bool WriteSlotIdle() {
    std::string slot(kJournalSlotSize, ' ');
    slot[0] = zqplatform::kJournalStepReturned;
    slot[kJournalSlotSize - 1] = '\n';
    return zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, slot.data(), slot.size()) != 0;
}

void AppendRecord(std::string *lines, const char *area, std::size_t length) {
    if (length != 0 && lines->size() + length <= kLargestTail) lines->append(area, length);
}

// The quarantine, then the known files that a quarantined one does not hide.
bool WriteTail() {
    std::string lines;
    char area[kJournalSlotSize + zqplatform::kJournalReasonLimit + 32];
    for (const Entry &entry : g_manager.journal.quarantine) {
        AppendRecord(&lines, area,
                     zqplatform::FormatQuarantineRecord(entry.identity, entry.path.c_str(), entry.reason.c_str(), area,
                                                        sizeof area));
    }
    for (const auto &known : g_manager.journal.known->files) {
        const KnownFiles::Known &file = known.second;
        AppendRecord(&lines, area, zqplatform::FormatKnownRecord(file.identity, file.verdict, area, sizeof area));
    }
    g_manager.journal.tail_end = kJournalQuarantineAt + lines.size();
    return zqplatform::WriteJournalFile(g_manager.journal.file, kJournalQuarantineAt, lines.data(), lines.size()) &&
           zqplatform::TruncateJournalFile(g_manager.journal.file, g_manager.journal.tail_end);
}

// Takes in what the file holds: its quarantine, its known files, and the
// step a process left unfinished, which joins the quarantine (and is known
// no more). A tail that reads back whole and that none of this changed is
// left as it is: writing it again would cost every start a record per known
// file.
bool AdoptJournal(const std::vector<char> &text, std::size_t length) {
    bool tail_kept = false;
    if (length != 0) {
        int version = zqplatform::JournalVersion(text.data(), length);
        if (version == 0) return false;
        bool whole = ParseTail(text.data() + kJournalQuarantineAt, text.data() + length, version);
        JournalRecord unfinished{};
        bool left_unfinished = zqplatform::ReadUnfinishedStep(text.data(), &unfinished);
        if (left_unfinished) {
            g_manager.journal.quarantine.push_back(ToEntry(unfinished, kStoppedTheHost));
            g_manager.journal.known->files.erase(KeyOf(unfinished.identity));
        }
        std::size_t quarantined = g_manager.journal.quarantine.size();
        DropChangedFiles(version);
        tail_kept = version == 2 && whole && !left_unfinished && g_manager.journal.quarantine.size() == quarantined;
    }
    if (!zqplatform::WriteJournalFile(g_manager.journal.file, 0, kJournalMagic, kJournalMagicLength) ||
        !WriteSlotIdle())
        return false;
    if (!tail_kept) return WriteTail();
    g_manager.journal.tail_end = length;
    return true;
}

// The host hears why a journal it named is not used: most reasons are for
// its administrator to mend, some are another user's doing.
bool RefuseJournal(const char *path, const char *why) {
    ReportError("Crash journal <%s> not used: %s.", path, why);
    return false;
}

// Room for what the file holds, and one byte to see a file that grew
// meanwhile (then no journal of ours); not the limit's 4 MiB every start.
bool ReadAndAdoptJournal() {
    long long size = zqplatform::JournalFileSize(g_manager.journal.file);
    if (size < 0 || static_cast<unsigned long long>(size) > kLargestJournal) return false;
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    long length = zqplatform::ReadJournalFile(g_manager.journal.file, text.data(), text.size());
    return length >= 0 && static_cast<std::size_t>(length) < text.size() &&
           AdoptJournal(text, static_cast<std::size_t>(length));
}

bool OpenJournal(const char *path) {
    g_manager.journal.known = new KnownFiles;
    const char *why = "it cannot be opened";
    g_manager.journal.file = zqplatform::OpenJournalFile(path, &why);
    if (g_manager.journal.file == nullptr) return RefuseJournal(path, why);
    if (ReadAndAdoptJournal()) {
        zqplatform::MapJournalHead(g_manager.journal.file, kJournalQuarantineAt);  // else steps are writes
        return true;
    }
    zqplatform::CloseJournalFile(g_manager.journal.file);
    g_manager.journal.file = nullptr;
    return RefuseJournal(path, "it holds no journal");
}

bool WriteSlot(const char *bytes, std::size_t length);

// The journal whose slot is held, for the end of the process: by then the
// manager's state may have been destroyed, so this is all the release reads.
zqplatform::JournalFile *g_held_journal = nullptr;

// The process got past the finalisers the slot was held for.
void ReleaseHoldAtProcessEnd() {
    zqplatform::JournalFile *journal = g_held_journal;
    g_held_journal = nullptr;
    if (journal == nullptr) return;
    char *head = zqplatform::JournalHead(journal);
    if (head != nullptr) head[kJournalMagicLength] = zqplatform::kJournalStepReturned;
    else zqplatform::WriteJournalFile(journal, kJournalMagicLength, &zqplatform::kJournalStepReturned, 1);
}

// Clears a hold of the slot: another step or another journal takes it.
void ReleaseHold() {
    if (!g_manager.journal.holding) return;
    g_manager.journal.holding = false;
    g_held_journal = nullptr;
    if (g_manager.journal.file != nullptr && g_manager.journal.step == nullptr)
        WriteSlot(&zqplatform::kJournalStepReturned, 1);
}

// Steps still in progress stay linked, so that each ends in order; none of
// them is in the next journal.
void CloseJournal() {
    ReleaseHold();
    zqplatform::CloseJournalFile(g_manager.journal.file);
    g_manager.journal.file = nullptr;
    g_manager.journal.quarantine.clear();
    delete g_manager.journal.known;
    g_manager.journal.known = nullptr;
    g_manager.journal.tail_end = 0;
    for (JournalStepRecord *step = g_manager.journal.step; step != nullptr; step = step->enclosing)
        step->recorded = false;
}

const Entry *QuarantineEntryOf(const FileIdentity &identity) {
    for (const Entry &entry : g_manager.journal.quarantine) {
        if (SameIdentity(entry.identity, identity)) return &entry;
    }
    return nullptr;
}

JournalVerdict KnownVerdict(const FileIdentity &identity) {
    auto found = g_manager.journal.known->files.find(KeyOf(identity));
    if (found == g_manager.journal.known->files.end() || !SameIdentity(found->second.identity, identity))
        return JournalVerdict::kUnknown;
    switch (found->second.verdict) {
    case zqplatform::kKnownPlugin: return JournalVerdict::kKnownPlugin;
    case zqplatform::kKnownNotAPlugin: return JournalVerdict::kKnownNotAPlugin;
    default: return JournalVerdict::kKnownRejected;
    }
}

// The slot's bytes: stores into the mapped head, where it is mapped (no
// system call), else one write. In the mapping the first byte goes last, so
// that the slot never shows a step as running before its record is whole.
bool WriteSlot(const char *bytes, std::size_t length) {
    char *head = zqplatform::JournalHead(g_manager.journal.file);
    if (head == nullptr)
        return zqplatform::WriteJournalFile(g_manager.journal.file, kJournalMagicLength, bytes, length);
    if (length == 0) return true;
    char *slot = head + kJournalMagicLength;
    volatile char *first = slot;
    *first = zqplatform::kJournalStepReturned;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the compiler keeps the order
    std::memcpy(slot + 1, bytes + 1, length - 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *first = bytes[0];
    return true;
}

// The record, over the slot's start, naming the step's absolute path.
bool WriteStep(const JournalStepRecord &step) {
    char area[kJournalSlotSize];
    std::size_t length = zqplatform::FormatJournalRecord(zqplatform::kJournalStepRunning, step.identity, step.absolute,
                                                         area, sizeof area);
    return length != 0 && WriteSlot(area, length);
}

// The path is made absolute once, when the step begins (absolute: already
// known), so that a host started from another directory still finds the file.
bool ResolveStepPath(JournalStepRecord *step, const char *absolute) {
    char resolved[kPathArea];
    if (absolute == nullptr) {
        if (!zqplatform::MakeAbsolutePath(step->path, resolved, sizeof resolved)) return false;
        absolute = resolved;
    }
    std::size_t length = std::strlen(absolute);
    PoolFree(step->absolute);
    step->absolute = static_cast<char *>(PoolAllocZ(length + 1));
    if (step->absolute != nullptr) std::memcpy(step->absolute, absolute, length + 1);
    return step->absolute != nullptr;
}

// The step becomes the innermost one in progress; recorded when a journal is
// set and the file is there to run.
void BeginStep(const char *path, const FileIdentity *identity, JournalStepRecord *step,
               const char *absolute = nullptr) {
    g_manager.journal.holding = false;  // the slot is this step's now
    g_held_journal = nullptr;
    step->path = path;
    if (identity != nullptr) step->identity = *identity;
    step->enclosing = g_manager.journal.step;
    g_manager.journal.step = step;
    step->recorded =
        identity != nullptr && g_manager.journal.file != nullptr && ResolveStepPath(step, absolute) && WriteStep(*step);
}

// An entry goes under its absolute path, or the path as given from here.
bool RemoveFromQuarantine(const char *path) {
    std::size_t before = g_manager.journal.quarantine.size();
    std::string absolute = path != nullptr ? AbsolutePathOf(path) : std::string();
    std::vector<Entry> kept;
    for (const Entry &entry : g_manager.journal.quarantine) {
        if (path != nullptr && entry.path != path && entry.path != absolute) kept.push_back(entry);
    }
    g_manager.journal.quarantine.swap(kept);
    if (g_manager.journal.quarantine.size() == before) return false;
    WriteTail();
    return true;
}

// The identity and absolute path (into absolute) of a plugin's load.
bool TakeLoaded(const char *path, FileIdentity *identity, char (&absolute)[kPathArea]) {
    try {
        KnownFiles &known = *g_manager.journal.known;
        auto found = known.loaded.find(path);
        if (found == known.loaded.end()) return false;
        *identity = found->second;
        known.loaded.erase(found);
        auto resolved = known.resolved.find(path);
        std::string source = resolved != known.resolved.end() ? resolved->second : std::string(path);
        if (resolved != known.resolved.end()) known.resolved.erase(resolved);
        if (source.size() >= sizeof absolute) return false;
        std::memcpy(absolute, source.c_str(), source.size() + 1);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// A loaded plugin's identity and, where its path was relative, the absolute
// path its load step named.
void RememberLoaded(const char *path, const JournalLookup &lookup, const JournalStepRecord *load_step) {
    KnownFiles &known = *g_manager.journal.known;
    known.loaded[path] = lookup.identity;
    if (load_step != nullptr && load_step->recorded && std::strcmp(load_step->absolute, path) != 0)
        known.resolved[path] = load_step->absolute;
    else known.resolved.erase(path);
}

char VerdictOf(int outcome) {
    switch (outcome) {
    case PIMGR_OUTCOME_LOADED: return zqplatform::kKnownPlugin;
    case PIMGR_OUTCOME_NOT_A_PLUGIN: return zqplatform::kKnownNotAPlugin;
    case PIMGR_OUTCOME_INCOMPLETE:
    case PIMGR_OUTCOME_BAD_UUID:
    case PIMGR_OUTCOME_DUPLICATE_UUID:
    case PIMGR_OUTCOME_VETOED:
    case PIMGR_OUTCOME_INIT_FAILED: return zqplatform::kKnownRejected;
    default: return 0;  // the loader refused it, or it never got that far: nothing learnt
    }
}

// A new record is appended at the tail's end, within the tail's bound; a
// verdict the journal already holds for the file is not written again.
void RememberVerdict(const JournalLookup &lookup, char verdict) {
    if (lookup.verdict != JournalVerdict::kUnknown && lookup.verdict != JournalVerdict::kKnownRejected) return;
    if (lookup.verdict == JournalVerdict::kKnownRejected && verdict == zqplatform::kKnownRejected) return;
    char area[128];
    std::size_t length = zqplatform::FormatKnownRecord(lookup.identity, verdict, area, sizeof area);
    if (length == 0 || g_manager.journal.tail_end + length > kLargestJournal) return;
    try {
        Remember(lookup.identity, verdict);
    } catch (const std::bad_alloc &) {
        return;
    }
    if (zqplatform::WriteJournalFile(g_manager.journal.file, g_manager.journal.tail_end, area, length))
        g_manager.journal.tail_end += length;
}

}  // namespace

JournalStepRecord::~JournalStepRecord() { PoolFree(absolute); }

bool SameIdentity(const FileIdentity &a, const FileIdentity &b) {
    return a.device == b.device && a.file == b.file && a.size == b.size && a.write_time == b.write_time &&
           a.change_time == b.change_time;
}

bool JournalInUse() { return g_manager.journal.file != nullptr; }

JournalLookup JournalLookUp(const char *path) {
    JournalLookup lookup;
    if (g_manager.journal.file == nullptr || path == nullptr || !zqplatform::GetFileIdentity(path, &lookup.identity))
        return lookup;
    if (const Entry *entry = QuarantineEntryOf(lookup.identity)) {
        lookup.verdict = JournalVerdict::kQuarantined;
        lookup.reason = entry->reason.c_str();
        lookup.kind = entry->kind;
        return lookup;
    }
    lookup.verdict = KnownVerdict(lookup.identity);
    return lookup;
}

void JournalQuarantine(const char *path, const FileIdentity &identity, const char *reason) {
    if (g_manager.journal.file == nullptr) return;
    try {
        g_manager.journal.quarantine.push_back(
            Entry{identity, AbsolutePathOf(path), reason, QuarantineKind::kHarmedTheProbe});
        g_manager.journal.known->files.erase(KeyOf(identity));
    } catch (const std::bad_alloc &) {
        return;  // the file is still not loaded now; only the record is lost
    }
    WriteTail();
}

void JournalBeginLoad(const char *path, const JournalLookup &lookup, JournalStepRecord *step) {
    BeginStep(path, lookup.verdict != JournalVerdict::kNoJournal ? &lookup.identity : nullptr, step);
}

void JournalRemember(const char *path, const JournalLookup &lookup, int outcome, const JournalStepRecord *load_step) {
    char verdict = VerdictOf(outcome);
    if (g_manager.journal.file == nullptr || verdict == 0) return;
    if (outcome == PIMGR_OUTCOME_LOADED && path != nullptr && lookup.verdict != JournalVerdict::kNoJournal) {
        try {
            RememberLoaded(path, lookup, load_step);
        } catch (const std::bad_alloc &) {
            // its zqpExit step looks at the file again
        }
    }
    RememberVerdict(lookup, verdict);
}

void JournalRememberRefused(const JournalLookup &lookup) {
    if (g_manager.journal.file != nullptr) RememberVerdict(lookup, zqplatform::kKnownRejected);
}

// The identity the plugin was loaded with, else the file's as it is now.
void JournalBeginExit(const char *path, JournalStepRecord *step) {
    FileIdentity identity{};
    char absolute[kPathArea];
    bool loaded = false;
    bool known = false;
    if (g_manager.journal.file != nullptr && path != nullptr) {
        loaded = TakeLoaded(path, &identity, absolute);
        known = loaded || zqplatform::GetFileIdentity(path, &identity);
    }
    BeginStep(path, known ? &identity : nullptr, step, loaded ? absolute : nullptr);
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
        WriteSlot(&zqplatform::kJournalStepReturned, 1);
    }
}

void JournalNoteStillMapped(const JournalStepRecord &exit_step, const void *code) {
    if (!exit_step.recorded || exit_step.absolute == nullptr || !g_manager.journal.held_path.empty()) return;
    if (!zqplatform::IsLibraryMapped(code)) return;
    try {
        g_manager.journal.held_path = exit_step.absolute;
        g_manager.journal.held_identity = exit_step.identity;
    } catch (const std::bad_alloc &) {
        g_manager.journal.held_path.clear();
    }
}

void JournalHoldUntilExit() {
    std::string held;
    held.swap(g_manager.journal.held_path);
    if (held.empty() || g_manager.journal.file == nullptr || g_manager.journal.step != nullptr) return;
    char area[kJournalSlotSize];
    std::size_t length = zqplatform::FormatJournalRecord(
        zqplatform::kJournalStepRunning, g_manager.journal.held_identity, held.c_str(), area, sizeof area);
    g_manager.journal.holding = length != 0 && WriteSlot(area, length);
    if (!g_manager.journal.holding) return;
    g_held_journal = g_manager.journal.file;
    // Nothing to release it at the end: the slot goes back at once, and a
    // crash at exit is not remembered.
    if (!zqplatform::CallAtProcessEnd(ReleaseHoldAtProcessEnd)) ReleaseHold();
}

extern "C" {

// Nothing of the C++ library's errors may leave through the C interface: out
// of memory the journal is simply not in use.
int PIMGR_SetCrashJournal(const char *path) {
    CloseJournal();
    if (path == nullptr || path[0] == '\0') return 0;
    try {
        if (OpenJournal(path)) return 1;
    } catch (const std::bad_alloc &) {
    }
    CloseJournal();
    return 0;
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
            if (func(entry.path.c_str(), entry.reason.c_str(), user) == 0) break;
        }
        return visited;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // extern "C"
