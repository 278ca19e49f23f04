// What happened to each candidate file of a load or a scan, as the manager's
// load observer tells it: the outcome, the fact behind it, and the messages
// sent about it.
#ifndef PIMGR_OUTCOMES_H
#define PIMGR_OUTCOMES_H

#include <string>
#include <vector>

#include "report.h"

namespace pimgr {

struct Candidate {
    std::string path;
    int outcome = PIMGR_OUTCOME_NONE;  // NONE: the load never ended
    std::string detail;
    std::vector<Message> messages;  // those sent between its start and its end
};

// Hears the manager's load events while it exists (it is the process's one
// observer then). Messages handed to Add are filed under the candidate being
// loaded, if any.
class CandidateLog {
public:
    CandidateLog();
    ~CandidateLog();
    CandidateLog(const CandidateLog &) = delete;
    CandidateLog &operator=(const CandidateLog &) = delete;

    void Add(const Message &message);
    const std::vector<Candidate> &candidates() const { return candidates_; }

private:
    static void Observe(const PIMGR_LoadEvent *event, void *user);

    std::vector<Candidate> candidates_;
    std::vector<std::size_t> loading_;  // a plugin's zqpInit may load another
};

// The outcome as an identifier for scripts: "loaded", "not_a_plugin",
// "open_failed", ...
std::string OutcomeId(int outcome);

// The outcome and its key fact, for people: "UUID already taken by <path>".
std::string OutcomeFact(const Candidate &candidate);

Json ToJson(const Candidate &candidate);

}  // namespace pimgr

#endif
