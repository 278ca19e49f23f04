// pimgr's crash journal: a file in pimgr's state directory through which the
// manager remembers the plugin a scan was loading when pimgr died, and keeps
// that file out of later scans until it changes (it is quarantined).
#ifndef PIMGR_JOURNAL_H
#define PIMGR_JOURNAL_H

#include <string>
#include <vector>

namespace pimgr {

// <state directory>/journal, its directories created for this user alone.
// Empty, after saying why on standard error, when there is no place for it.
std::string JournalPath(const char *command);

// Hands the journal at path to the manager for this process: false, after
// saying so on standard error, when it cannot be used (another running pimgr
// holds it, or the file is no journal); pimgr then goes on without one.
bool UseJournal(const std::string &path, const char *command);

// Whether new files are first mapped in the probe helper: on with the
// helper's path (empty when the library does not say it), or off and why.
struct ProbeState {
    bool on = false;
    std::string helper;
    std::string reason;
};

// With the journal in use, files it does not know are first mapped in the
// probe helper (PIMGR_PROBE_HELPER names another than the one installed with
// the library). The library's notice of the helper in use, or its reason
// for not using it, is taken into the state instead of being shown as a
// message; when no helper is usable, says so on standard error, naming
// PIMGR_PROBE_HELPER and --no-probe, and the scan goes on without.
ProbeState UseProbe(const char *command);

// A file the journal keeps out of loads, as the manager lists it.
struct QuarantineEntry {
    std::string path;  // absolute, resolved when it was quarantined
    std::string reason;
};

// The quarantine of the journal the manager holds for this process.
std::vector<QuarantineEntry> ListQuarantine();

// The user's journal, when there is one, taken just long enough to list its
// quarantine: check and info keep a quarantined file out without keeping a
// journal of their own. Empty when there is none or it cannot be used.
std::vector<QuarantineEntry> UsersQuarantine();

// The user's journal, when there is one, held for this process, so that a
// scan in pimgr's own process keeps the files it quarantined out; false when
// there is none or it cannot be used. PIMGR_SetCrashJournal(nullptr) gives it
// up again.
bool HoldUsersJournal();

// The user's journal, when there is one and the manager can take it now, for
// children to share: empty otherwise.
std::string FreeUsersJournal();

// The entry for the file at path (the same file, however it is spelt), if any.
const QuarantineEntry *QuarantineEntryFor(const std::vector<QuarantineEntry> &entries, const std::string &path);

}  // namespace pimgr

#endif
