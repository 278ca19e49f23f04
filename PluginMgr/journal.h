// The crash journal: before a candidate is opened (and before each zqpExit)
// its path and identity are written to a file, and cleared when the step
// returns. A record still there when the next process sets the same journal
// names the file that stopped the host; while that file is unchanged it is
// quarantined and not opened again.
#pragma once

#include "zqplatform/journalfile.h"

enum class JournalStep {
    kGoOn,         // recorded, or no journal set
    kQuarantined,  // do not open: it stopped the host during its last load
};

// A step in progress, kept by its caller until JournalEndStep. Steps nest: a
// plugin may load another from its zqpInit or zqpExit, and when that inner
// step returns, the journal names the outer one again.
struct JournalStepRecord {
    const char *path = nullptr;  // the caller's, valid until the step ends
    zqplatform::FileIdentity identity{};
    bool recorded = false;  // written to the journal
    JournalStepRecord *enclosing = nullptr;
};

// Before a candidate is opened. Unless the result is kQuarantined, the step
// is in progress and ends with JournalEndStep.
JournalStep JournalBeginLoad(const char *path, JournalStepRecord *step);
// Before a plugin's zqpExit.
void JournalBeginExit(const char *path, JournalStepRecord *step);
// When the step returned.
void JournalEndStep(JournalStepRecord *step);
