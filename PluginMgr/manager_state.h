// The manager's process-wide state, all in one record so that what outlives
// what can be read in one place. Each module reads and writes only its own
// part (named beside it); the others reach it through that module's functions.
//
// What PIMGR_Exit does with it:
//   kept:   pool, validation, candidate callback, observer, policy, reporter and settings
//           write-back (a host sets them once, and blocks and settings
//           handed out stay valid); the crash journal, its open file,
//           quarantine and known files (a later load is guarded as before);
//           the probe's helper and time limit; startup_pending (once false,
//           PIMGR_Init never scans again).
//   reset:  the plugin list (freed: none until the next registration makes a
//           new one; its front mark back to 0) and the UUID index (freed, and
//           kept again if it had been given up); list_generation counts one
//           up, so that an enumeration running across the exit stops.
//   per call: exit_running (while PIMGR_Exit runs), scan_running (while a scan
//           runs), scan_listing (while a scan loads one file), probe.session (while a scan, or one load outside a scan,
//           runs) and journal.step (while a load or a zqpExit runs)
//           are back at rest when their call returns. What one load learns
//           of its file (the policy's open file, the pre-check, the open's
//           failure) lives in that load's frame, never here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zqessential.h"
#include "zqplatform/journalfile.h"
#include "zqpluginmgr.h"
#include "zqruntime.h"

// Why the journal keeps a file out.
enum class QuarantineKind {
    kStoppedTheHost,  // a process ended during the file's load or exit step
    kHarmedTheProbe,  // the probe helper found it harmful; the reason says how
};

// A file that stopped the host (or the probe), as the journal names it.
struct QuarantineEntry {
    zqplatform::FileIdentity identity;
    std::string path;  // absolute, as resolved when recorded
    std::string reason;
    QuarantineKind kind;
};

// Defined by uuid_index.cpp, the only module that looks inside.
struct UuidTable;
// Defined by journal.h; each lives in the frame of the step it stands for.
struct JournalStepRecord;
// Defined by journal.cpp, the only module that looks inside.
struct KnownFiles;
// Defined by probe.cpp, the only module that looks inside.
struct ProbeSession;
// Defined by settings_listing.h.
class SettingsListing;

struct ManagerState {
    MemoryPool pool = nullptr;               // pool.cpp
    bool startup_pending = true;             // scan.cpp
    ValidationFunc validation = nullptr;     // loading.cpp
    PIMGR_LoadObserver observer = nullptr;   // observer.cpp
    void *observer_user = nullptr;           // observer.cpp
    unsigned policy = PIMGR_POLICY_DEFAULT;  // policy.cpp
    MessageReporter *reporter = nullptr;     // messages.cpp
    bool settings_write_back = true;         // settings.cpp
    struct {                                 // journal.cpp
        zqplatform::JournalFile *file = nullptr;
        std::vector<QuarantineEntry> quarantine;
        JournalStepRecord *step = nullptr;  // the innermost step in progress
        KnownFiles *known = nullptr;        // the files it remembers by identity
        uint64_t tail_end = 0;              // where the next known file is appended
        // A plugin still mapped after its shutdown (it cannot be unloaded):
        // its record, held in the slot from PIMGR_Exit until the end of the
        // process, since its finalisers run only at the process's exit.
        std::string held_path;
        zqplatform::FileIdentity held_identity{};
        bool holding = false;
    } journal;
    struct {                  // probe.cpp
        bool chosen = false;  // by the host; else the one installed with the library
        std::string helper;
        unsigned timeout_ms = 0;          // 0: the default
        ProbeSession *session = nullptr;  // the helper serving this scan
        std::string unusable;             // why the helper could not be used in this scan
    } probe;

    struct {  // plugin_list.cpp
        PtrArray *plugins = nullptr;
        // Entries before this position have been shut down: PIMGR_Exit takes
        // plugins from the front by moving this mark, since moving the rest
        // of the array for each plugin would cost time in the square of
        // their number.
        int first = 0;
        // Counts the lists freed, so an enumeration notices that its list is
        // gone even when a new one has been made meanwhile.
        unsigned generation = 0;
    } list;
    struct {  // uuid_index.cpp
        UuidTable *table = nullptr;
        bool lost = false;  // given up for want of memory: the finds walk the list
    } uuid_index;

    struct {                         // settings_listing.cpp, set by scan.cpp
        const char *path = nullptr;  // the file the scan is loading
        const SettingsListing *settings = nullptr;
    } scan_listing;

    bool exit_running = false;  // shutdown.cpp
    bool scan_running = false;  // scan.cpp

    struct {  // loading.cpp
        PIMGR_CandidateFunc func = nullptr;
        void *user = nullptr;
    } candidate;
};

extern ManagerState g_manager;
