/*
 * Records what becomes of each plugin load the manager reports, and turns the records into
 * identifiers, sentences and JSON. While a CandidateLog exists, load events arrive at Observe,
 * which opens a record at a start and completes it at the matching end; messages given to Add in
 * between go to the innermost open load. ToReport and FromReport carry a record between processes,
 * with its outcome as identifier text rather than a number.
 */
#include "outcomes.h"

#include <utility>

#include "plugin_exit.h"

namespace pimgr {

namespace {

const std::pair<int, const char *> kOwnOutcomes[] = {{kOutcomeCrashed, "crashed"},
                                                     {kOutcomeTimedOut, "timed_out"},
                                                     {kOutcomeExited, "exited"},
                                                     {kOutcomeNotStarted, "not_started"}};

}  // namespace

bool IsRejection(int outcome) { return outcome != PIMGR_OUTCOME_LOADED && outcome != PIMGR_OUTCOME_NOT_A_PLUGIN; }

CandidateLog::CandidateLog() : CandidateLog(Listener{}) {}

// The manager is given this object's address, so the log must stay where it is until the
// destructor clears the observer.
CandidateLog::CandidateLog(Listener listener) : listener_(std::move(listener)) {
    PIMGR_SetLoadObserver(&CandidateLog::Observe, this);
}

// This clears the observer whichever log set it, so the lifetimes of two logs must not overlap.
CandidateLog::~CandidateLog() { PIMGR_SetLoadObserver(nullptr, nullptr); }

void CandidateLog::Add(const Message &message) {
    // A message that arrives while nothing is loading is dropped.
    if (!loading_.empty()) candidates_[loading_.back()].messages.push_back(message);
}

void CandidateLog::Observe(const PIMGR_LoadEvent *event, void *user) {
    auto *log = static_cast<CandidateLog *>(user);
    if (event->kind == PIMGR_EVENT_LOAD_START) log->Start(*event);
    // An end without a start is ignored, because End takes the last entry of loading_ and that
    // must exist.
    if (event->kind == PIMGR_EVENT_LOAD_END && !log->loading_.empty()) log->End(*event);
    if (event->kind == PIMGR_EVENT_EXIT_START) {
        std::string path = event->path != nullptr ? event->path : "";
        // The step is noted before the listener runs and before the plugin's exit code does, so a
        // process end from then on is blamed on this file.
        NotePluginStep("shutting down " + Visible(path));
        if (log->listener_.exit) log->listener_.exit(path);
    }
}

// A plugin that ends pimgr is named by the file being loaded, the innermost
// when a plugin's zqpInit loads another.
void CandidateLog::NoteLoading() const {
    NotePluginStep(loading_.empty() ? std::string() : "loading " + Visible(candidates_[loading_.back()].path));
}

void CandidateLog::Start(const PIMGR_LoadEvent &event) {
    // The size before the append is the new candidate's index. Indices are kept because a nested
    // load may reallocate candidates_, which would leave pointers dangling. With file 0 loading
    // file 1, loading_ holds 0 and 1, then 0 again once the inner load ends.
    loading_.push_back(candidates_.size());
    candidates_.push_back(Candidate{event.path != nullptr ? event.path : "", PIMGR_OUTCOME_NONE, "", "", {}, {}});
    NoteLoading();
    if (listener_.candidate) listener_.candidate(candidates_.back(), false);
}

void CandidateLog::End(const PIMGR_LoadEvent &event) {
    Candidate &candidate = candidates_[loading_.back()];
    // Popping comes before NoteLoading so that the step names the outer load again, or nothing if
    // there is none.
    loading_.pop_back();
    NoteLoading();
    candidate.outcome = event.outcome;
    candidate.detail = event.detail != nullptr ? event.detail : "";
    if (event.outcome == PIMGR_OUTCOME_LOADED && event.plugin != nullptr) {
        candidate.plugin = DescribePlugin(zq::Plugin(event.plugin));
    }
    if (listener_.candidate) listener_.candidate(candidate, true);
}

std::string OutcomeId(int outcome) {
    for (const auto &[code, id] : kOwnOutcomes) {
        if (code == outcome) return id;
    }
    const char *name = PIMGR_GetOutcomeName(outcome);
    return name != nullptr ? name : "outcome_" + std::to_string(outcome);
}

int OutcomeFromId(const std::string &id) {
    for (const auto &[code, own] : kOwnOutcomes) {
        if (id == own) return code;
    }
    // Codes are tried upward from 0 until the manager has no name for one, so this finds only
    // names that come before the first gap.
    for (int outcome = 0; const char *name = PIMGR_GetOutcomeName(outcome); ++outcome) {
        if (id == name) return outcome;
    }
    return PIMGR_OUTCOME_NONE;
}

std::string OutcomeFact(const Candidate &candidate) {
    const std::string &detail = candidate.detail;
    // The fact is added only when there is a detail, so an empty one gives "could not open"
    // without a dangling colon.
    auto with = [&](const std::string &text, const std::string &fact) { return detail.empty() ? text : text + fact; };
    switch (candidate.outcome) {
    case PIMGR_OUTCOME_LOADED: return "loaded";
    case PIMGR_OUTCOME_OPEN_FAILED: return with("could not open", ": " + detail);
    case PIMGR_OUTCOME_INCOMPLETE: return with("incomplete", ": missing or invalid " + detail);
    case PIMGR_OUTCOME_BAD_UUID: return with("invalid UUID", " '" + detail + "'");
    case PIMGR_OUTCOME_DUPLICATE_UUID: return with("UUID already taken", " by " + detail);
    case PIMGR_OUTCOME_VETOED: return "vetoed by the host";
    case PIMGR_OUTCOME_INIT_FAILED: return "its zqpInit returned 0";
    case PIMGR_OUTCOME_QUARANTINED:
        return "quarantined: " + (detail.empty() ? std::string("it stopped the host during an earlier load") : detail);
    case PIMGR_OUTCOME_REFUSED_BY_POLICY: return with("refused by the load policy", ": " + detail);
    case PIMGR_OUTCOME_NO_MEMORY: return "out of memory";
    case PIMGR_OUTCOME_NOT_A_PLUGIN: return "not a plugin: it exports none of the six plugin symbols";
    case PIMGR_OUTCOME_NONE: return "its load did not end";
    // pimgr's own negative outcomes end up here, as do codes this switch does not list; the note
    // is preferred to the bare identifier.
    default: return candidate.note.empty() ? OutcomeId(candidate.outcome) : candidate.note;
    }
}

std::string OpenFailureReason(const Candidate &candidate) {
    return candidate.outcome == PIMGR_OUTCOME_OPEN_FAILED ? candidate.detail : std::string();
}

Json ToJson(const Candidate &candidate) {
    Json value = Json::object();
    PutText(value, "path", candidate.path);
    value["outcome"] = OutcomeId(candidate.outcome);
    if (candidate.detail.empty()) value["detail"] = nullptr;
    else PutText(value, "detail", candidate.detail);
    PutText(value, "note", candidate.note);
    value["messages"] = Json::array();
    for (const auto &message : candidate.messages) value["messages"].push_back(ToJson(message));
    return value;
}

Json ToReport(const Candidate &candidate) {
    Json value = ToJson(candidate);
    if (candidate.plugin) value["plugin"] = ToJson(*candidate.plugin);
    return value;
}

// Only a readable path is required. Other fields that are missing keep the candidate's present
// values, an unknown outcome name becomes PIMGR_OUTCOME_NONE, and unreadable messages are skipped.
bool FromReport(const Json &value, Candidate *candidate) {
    if (!value.is_object() || !ReadText(value, "path", &candidate->path)) return false;
    auto outcome = value.find("outcome");
    if (outcome != value.end() && outcome->is_string()) candidate->outcome = OutcomeFromId(outcome->get<std::string>());
    ReadText(value, "detail", &candidate->detail);
    ReadText(value, "note", &candidate->note);
    auto messages = value.find("messages");
    if (messages != value.end() && messages->is_array()) {
        for (const auto &item : *messages) {
            Message message;
            if (FromJson(item, &message)) candidate->messages.push_back(message);
        }
    }
    // Parsing into a local keeps a half-read plugin out of the candidate.
    PluginInfo plugin;
    if (value.contains("plugin") && FromJson(value["plugin"], &plugin)) candidate->plugin = plugin;
    return true;
}

}  // namespace pimgr
