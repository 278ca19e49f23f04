// What happened to each candidate file of a load or a scan, as the manager's
// load observer tells it: the outcome, the fact behind it, and the messages
// sent about it.
#ifndef PIMGR_OUTCOMES_H
#define PIMGR_OUTCOMES_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace pimgr {

// pimgr's own outcomes, for a load or shutdown in a child process that never
// ended as the manager's: below zero, so that they never meet a manager's code.
constexpr int kOutcomeCrashed = -1;     // "crashed": a signal, an exception
constexpr int kOutcomeTimedOut = -2;    // "timed_out": still running at the time limit
constexpr int kOutcomeExited = -3;      // "exited": the process ended with a status
constexpr int kOutcomeNotStarted = -4;  // "not_started": no process could be started

struct Candidate {
    std::string path;
    int outcome = PIMGR_OUTCOME_NONE;  // NONE: the load never ended
    std::string detail;                // the manager's fact about the outcome
    std::string note;                  // pimgr's own words: how a child ended
    std::vector<Message> messages;     // those sent between its start and its end
    std::optional<PluginInfo> plugin;  // when it was registered
};

// true for the outcomes that count against a scan or a check: all but loaded
// and a library that is no plugin at all.
bool IsRejection(int outcome);

// Hears the manager's load events while it exists (it is the process's one
// observer then). Messages handed to Add are filed under the candidate being
// loaded, if any.
class CandidateLog {
public:
    // Told of each event after the log has filed it: a candidate's start
    // (ended false), its end (ended true), and each plugin's zqpExit about to
    // run (exit_path set).
    struct Listener {
        std::function<void(const Candidate &candidate, bool ended)> candidate;
        std::function<void(const std::string &exit_path)> exit;
    };

    CandidateLog();
    explicit CandidateLog(Listener listener);
    ~CandidateLog();
    CandidateLog(const CandidateLog &) = delete;
    CandidateLog &operator=(const CandidateLog &) = delete;

    void Add(const Message &message);
    const std::vector<Candidate> &candidates() const { return candidates_; }

private:
    static void Observe(const PIMGR_LoadEvent *event, void *user);
    void Start(const PIMGR_LoadEvent &event);
    void End(const PIMGR_LoadEvent &event);
    void NoteLoading() const;

    Listener listener_;
    std::vector<Candidate> candidates_;
    std::vector<std::size_t> loading_;  // a plugin's zqpInit may load another
};

// The outcome as an identifier for scripts: the manager's name for its codes
// ("loaded", "not_a_plugin", ...), pimgr's for its own ("crashed", ...); and
// back (PIMGR_OUTCOME_NONE for one it does not know).
std::string OutcomeId(int outcome);
int OutcomeFromId(const std::string &id);

// The outcome and its key fact, for people: "UUID already taken by <path>".
std::string OutcomeFact(const Candidate &candidate);

// The system's reason a file could not be opened, for the line after its
// messages: empty for every other outcome.
std::string OpenFailureReason(const Candidate &candidate);

Json ToJson(const Candidate &candidate);
// The candidate as a child sends it to its parent: ToJson plus the plugin.
Json ToReport(const Candidate &candidate);
bool FromReport(const Json &value, Candidate *candidate);

}  // namespace pimgr

#endif
