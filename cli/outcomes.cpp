#include "outcomes.h"

namespace pimgr {

CandidateLog::CandidateLog() { PIMGR_SetLoadObserver(&CandidateLog::Observe, this); }

CandidateLog::~CandidateLog() { PIMGR_SetLoadObserver(nullptr, nullptr); }

void CandidateLog::Add(const Message &message) {
    if (!loading_.empty()) candidates_[loading_.back()].messages.push_back(message);
}

void CandidateLog::Observe(const PIMGR_LoadEvent *event, void *user) {
    auto *log = static_cast<CandidateLog *>(user);
    if (event->kind == PIMGR_EVENT_LOAD_START) {
        log->loading_.push_back(log->candidates_.size());
        log->candidates_.push_back(Candidate{event->path != nullptr ? event->path : "", PIMGR_OUTCOME_NONE, "", {}});
    } else if (event->kind == PIMGR_EVENT_LOAD_END && !log->loading_.empty()) {
        Candidate &candidate = log->candidates_[log->loading_.back()];
        candidate.outcome = event->outcome;
        candidate.detail = event->detail != nullptr ? event->detail : "";
        log->loading_.pop_back();
    }
}

std::string OutcomeId(int outcome) {
    switch (outcome) {
    case PIMGR_OUTCOME_NONE: return "none";
    case PIMGR_OUTCOME_LOADED: return "loaded";
    case PIMGR_OUTCOME_NOT_A_PLUGIN: return "not_a_plugin";
    case PIMGR_OUTCOME_OPEN_FAILED: return "open_failed";
    case PIMGR_OUTCOME_INCOMPLETE: return "incomplete";
    case PIMGR_OUTCOME_BAD_UUID: return "bad_uuid";
    case PIMGR_OUTCOME_DUPLICATE_UUID: return "duplicate_uuid";
    case PIMGR_OUTCOME_VETOED: return "vetoed";
    case PIMGR_OUTCOME_INIT_FAILED: return "init_failed";
    case PIMGR_OUTCOME_QUARANTINED: return "quarantined";
    case PIMGR_OUTCOME_REFUSED_BY_POLICY: return "refused_by_policy";
    case PIMGR_OUTCOME_NO_MEMORY: return "no_memory";
    default: return "outcome_" + std::to_string(outcome);
    }
}

std::string OutcomeFact(const Candidate &candidate) {
    const std::string &detail = candidate.detail;
    auto with = [&](const std::string &text, const std::string &fact) { return detail.empty() ? text : text + fact; };
    switch (candidate.outcome) {
    case PIMGR_OUTCOME_OPEN_FAILED: return with("could not open", ": " + detail);
    case PIMGR_OUTCOME_INCOMPLETE: return with("incomplete", ": missing or invalid " + detail);
    case PIMGR_OUTCOME_BAD_UUID: return with("invalid UUID", " '" + detail + "'");
    case PIMGR_OUTCOME_DUPLICATE_UUID: return with("UUID already taken", " by " + detail);
    case PIMGR_OUTCOME_VETOED: return "vetoed by the host";
    case PIMGR_OUTCOME_INIT_FAILED: return "its zqpInit returned 0";
    case PIMGR_OUTCOME_QUARANTINED: return "quarantined: it stopped the host during an earlier load";
    case PIMGR_OUTCOME_REFUSED_BY_POLICY: return with("refused by the load policy", ": " + detail);
    case PIMGR_OUTCOME_NO_MEMORY: return "out of memory";
    case PIMGR_OUTCOME_NOT_A_PLUGIN: return "not a plugin: it exports none of the six plugin symbols";
    case PIMGR_OUTCOME_NONE: return "its load did not end";
    default: return OutcomeId(candidate.outcome);
    }
}

Json ToJson(const Candidate &candidate) {
    Json value = Json::object();
    PutText(value, "path", candidate.path);
    value["outcome"] = OutcomeId(candidate.outcome);
    value["messages"] = Json::array();
    for (const auto &message : candidate.messages) value["messages"].push_back(ToJson(message));
    PutText(value, "detail", candidate.detail);
    return value;
}

}  // namespace pimgr
