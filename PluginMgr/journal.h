// The crash journal: before a candidate is opened (and before each zqpExit)
// its path and identity are written to a file, and cleared when the step
// returns. A record still there when the next process sets the same journal
// names the file that stopped the host; while that file is unchanged it is
// quarantined and not opened again. The journal also remembers files by
// identity: those that loaded cleanly or were passed over as no plugin, so
// that a later start neither probes them nor, for the latter, opens them.
#pragma once

#include "manager_state.h"
#include "zqplatform/journalfile.h"

// What the journal knows of a file, from one look at it.
enum class JournalVerdict {
    kNoJournal,        // no journal set, or the file could not be looked at
    kUnknown,          // a file this journal has not seen in this version
    kQuarantined,      // do not open: reason says why
    kKnownPlugin,      // loaded cleanly before
    kKnownNotAPlugin,  // passed over as no plugin before: pass it over again
    kKnownRejected,    // its load came back before, rejected
};

struct JournalLookup {
    JournalVerdict verdict = JournalVerdict::kNoJournal;
    zqplatform::FileIdentity identity{};                    // set unless kNoJournal
    const char *reason = nullptr;                           // kQuarantined: valid until the journal changes
    QuarantineKind kind = QuarantineKind::kStoppedTheHost;  // kQuarantined: why
};

// Whether a file's identity is the same file unchanged: same device, file
// number, size, write and change times.
bool SameIdentity(const zqplatform::FileIdentity &a, const zqplatform::FileIdentity &b);

// A step in progress, kept by its caller until JournalEndStep. Steps nest: a
// plugin may load another from its zqpInit or zqpExit, and when that inner
// step returns, the journal names the outer one again.
struct JournalStepRecord {
    JournalStepRecord() = default;
    ~JournalStepRecord();
    JournalStepRecord(const JournalStepRecord &) = delete;
    JournalStepRecord &operator=(const JournalStepRecord &) = delete;

    const char *path = nullptr;  // the caller's, valid until the step ends
    zqplatform::FileIdentity identity{};
    bool recorded = false;  // written to the journal
    JournalStepRecord *enclosing = nullptr;
    // The path made absolute when the step began, when it was recorded (from
    // the library's pool, released with the record): the step names that
    // file even after a plugin changed the current directory.
    char *absolute = nullptr;
};

bool JournalInUse();
// One look at the file (a stat), and what the journal knows of it.
JournalLookup JournalLookUp(const char *path);
// Keeps the file out from now on, under its absolute path, with the reason.
void JournalQuarantine(const char *path, const zqplatform::FileIdentity &identity, const char *reason);
// Before a looked-up candidate is opened; the step ends with JournalEndStep.
void JournalBeginLoad(const char *path, const JournalLookup &lookup, JournalStepRecord *step);
// After the load returned: a file that loaded, was no plugin, or was bound
// and then rejected is remembered by the identity it was looked up with; a
// plugin that loaded, also by its path until its zqpExit step, with the
// absolute path its load step named (load_step, or nullptr).
void JournalRemember(const char *path, const JournalLookup &lookup, int outcome,
                     const JournalStepRecord *load_step = nullptr);
// After the export reader refused the file unmapped: it is remembered as
// rejected, so that a later start neither probes it nor trusts it, and the
// reader refuses the same bytes again.
void JournalRememberRefused(const JournalLookup &lookup);
// Before a plugin's zqpExit: recorded with the identity and the absolute path
// of its load, else (loaded before the journal was set) with the file's as
// they are now.
void JournalBeginExit(const char *path, JournalStepRecord *step);
// When the step returned.
void JournalEndStep(JournalStepRecord *step);
// After a plugin's exit step and its unload: when its file is still mapped
// (it cannot be unloaded, so its finalisers run only at the process's exit),
// the first such plugin is noted. code: an address in the plugin's own file,
// taken before the unload (its zqpExit).
void JournalNoteStillMapped(const JournalStepRecord &exit_step, const void *code);
// At the end of PIMGR_Exit: the slot names the plugin noted until the very
// end of a process that ends normally, after every library's finalisers (or
// until the next step, or another journal), so that a crash at the process's
// exit is that plugin's at the next start.
void JournalHoldUntilExit();
