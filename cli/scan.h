// What pimgr scan shows and keeps of a scan, whether the manager ran in
// pimgr's own process or, with --isolated, in children that report to it.
#ifndef PIMGR_SCAN_H
#define PIMGR_SCAN_H

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "journal.h"
#include "outcomes.h"
#include "report.h"

namespace pimgr {

struct ScanRun {
    std::vector<Message> messages;
    std::vector<PluginInfo> plugins;
    std::vector<Candidate> rejected;     // crashed and hung loads included
    std::vector<Candidate> passed_over;  // libraries that are no plugin at all
    // Children that ended outside any load (while shutting down, say): the
    // plugin each was busy with, if any, and pimgr's outcome and note.
    std::vector<Candidate> failures;
    std::vector<Candidate> ended;   // every load that ended, in the order they ended
    std::vector<Warning> warnings;  // pimgr's own: plugins that share a name
    std::string journal;            // the crash journal in use, if any
    ProbeState probe;               // whether new files are first mapped in the probe helper
};

// Keeps what happens in a scan and, for people, prints it as it happens:
// each message the moment it arrives, so that what a plugin says lines up with
// the manager's messages around it and the last lines before a crash name the
// plugin at fault.
class ScanReport {
public:
    // live: where to print as it goes (nullptr: nowhere); style: its colours;
    // messages: whether the messages are printed there too.
    ScanReport(const ScanOptions &options, std::FILE *live, Style style, bool messages);

    // On a terminal: a line on standard error naming the file being loaded.
    void ShowProgress(bool on);

    void Message(const Message &message);
    void Started(const std::string &path);
    void Ended(const Candidate &candidate);
    // A load that never ended: the child loading it crashed or hung.
    void Interrupted(const Candidate &candidate, const std::string &next);
    void Failed(const Candidate &failure);
    // The registered plugins, before the shutdown; for people, the table.
    void Registered(std::vector<PluginInfo> plugins, bool to_people);
    // After the shutdown; for people, the rejected files.
    void Finished(bool to_people);

    ScanRun &run() { return run_; }

private:
    void Line(const std::string &text);
    void Progress(const std::string &path);
    void ClearProgress();

    const ScanOptions &options_;
    std::FILE *live_;
    Style style_;
    bool messages_;
    bool progress_ = false;
    bool progress_shown_ = false;
    bool printed_ = false;  // on standard output, for people
    ScanRun run_;
};

// The document of scan --json.
Json ToJson(const std::string &directory, const ScanOptions &options, const ScanRun &run);

// scan --isolated: the scan runs in children of pimgr; see scan_isolated.cpp.
void ScanIsolated(const std::string &self, const std::string &directory, const ScanOptions &options,
                  ScanReport *report);
// The same with the journal the children share given (empty: one of their
// own in a temporary directory), for info.
void ScanIsolatedWithJournal(const std::string &self, const std::string &directory, const ScanOptions &options,
                             const std::string &journal, ScanReport *report);

// check: the file is loaded in a child of pimgr, which reports
// over the same protocol as a scan's. The file's load as the manager ended
// it, or pimgr's outcome when the child did not finish; every message of
// the child's run.
Candidate LoadIsolated(const std::string &self, const std::string &file, int timeout_seconds);

}  // namespace pimgr

#endif
