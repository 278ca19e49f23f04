// The crash journal: before a candidate is opened (and before each zqpExit)
// its path and identity are written to a file, and cleared when the step
// returns. A record still there when the next process sets the same journal
// names the file that stopped the host; while that file is unchanged it is
// quarantined and not opened again.
#pragma once

enum class JournalStep {
    kGoOn,         // recorded, or no journal set
    kQuarantined,  // do not open: it stopped the host during its last load
};

// Before a candidate is opened.
JournalStep JournalBeginLoad(const char *path);
// Before a plugin's zqpExit.
void JournalBeginExit(const char *path);
// When the step returned.
void JournalEndStep();
