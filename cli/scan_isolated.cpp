// pimgr scan --isolated: the scan runs in a child (pimgr __child), which
// reports every load event to pimgr as it happens. When the child crashes or
// hangs while loading a file, pimgr records that against the file and starts
// a new child. The crash journal the children share keeps the file out of
// the new child's scan (the manager quarantines it), so the new child goes on
// past it: one bad plugin never hides the rest.
#include <sstream>

#include "journal.h"
#include "scan.h"
#include "system.h"

namespace pimgr {

namespace {

// A load the child has started and not yet ended.
struct OpenLoad {
    long index;  // the how-manyth start of the scan
    Candidate candidate;
};

// Takes in one child's report, one JSON object a line:
//   {"start": {"path"}}  {"message": message}  {"end": candidate}
//   {"registered": [plugin...]}  {"exit": {"path"}}  {"shut_down": true}
// A new child scans the tree from its start again, so everything up to the
// end of the file the last child died on (the frontier) was reported before
// and is passed over.
class ChildReport {
public:
    ChildReport(ScanReport *report, long frontier, bool to_people)
        : report_(report), frontier_(frontier), behind_(frontier >= 0), to_people_(to_people) {}

    // true when a step of the scan began: the time limit starts afresh.
    bool Take(const std::string &piece) {
        pending_ += piece;
        bool step = false;
        for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            Json event = Json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            if (event.is_object()) step = Handle(event) || step;
        }
        return step;
    }

    const std::vector<OpenLoad> &open() const { return open_; }
    bool registered() const { return registered_; }
    bool shut_down() const { return shut_down_; }
    const std::string &exiting() const { return exiting_; }

private:
    bool Handle(const Json &event) {
        std::string path;
        if (event.contains("start") && ReadText(event["start"], "path", &path)) return Start(path);
        if (event.contains("message")) Heard(event["message"]);
        if (event.contains("end")) End(event["end"]);
        if (event.contains("registered") && event["registered"].is_array()) return Registered(event["registered"]);
        if (event.contains("exit") && ReadText(event["exit"], "path", &exiting_)) return true;
        if (event.contains("shut_down")) shut_down_ = true;
        return false;
    }

    // Only a file the scan itself loads starts the time limit afresh: one a
    // plugin's own code loads is part of that plugin's step, or a plugin that
    // kept loading files would never run out of time.
    bool Start(const std::string &path) {
        bool scans_step = open_.empty() && !registered_;
        open_.push_back(OpenLoad{started_++, Candidate{path, PIMGR_OUTCOME_NONE, "", "", {}, {}}});
        if (!behind_) report_->Started(path);
        return scans_step;
    }

    void Heard(const Json &value) {
        Message message;
        if (behind_ || !FromJson(value, &message)) return;
        report_->Message(message);
        if (!open_.empty()) open_.back().candidate.messages.push_back(message);
    }

    void End(const Json &value) {
        Candidate candidate;
        if (open_.empty() || !FromReport(value, &candidate)) return;
        long index = open_.back().index;
        open_.pop_back();
        if (!behind_) report_->Ended(candidate);
        else if (index == frontier_) behind_ = false;
    }

    bool Registered(const Json &list) {
        std::vector<PluginInfo> plugins;
        for (const auto &item : list) {
            PluginInfo plugin;
            if (FromJson(item, &plugin)) plugins.push_back(plugin);
        }
        behind_ = false;
        registered_ = true;
        report_->Registered(std::move(plugins), to_people_);
        return true;
    }

    ScanReport *report_;
    long frontier_;
    bool behind_;
    bool to_people_;
    std::string pending_;
    long started_ = 0;
    std::vector<OpenLoad> open_;
    bool registered_ = false;
    bool shut_down_ = false;
    std::string exiting_;
};

// pimgr's outcome for a child that ended early, and its words for it:
// "crashed while loading: signal 11", "did not finish shutting down within 10 s".
void SayHowItEnded(const ChildOutcome &outcome, const std::string &stage, int timeout_seconds, Candidate *candidate) {
    switch (outcome.end) {
    case ChildOutcome::End::kCrashed:
        candidate->outcome = kOutcomeCrashed;
        candidate->note = "crashed while " + stage + ": " + outcome.crash;
        return;
    case ChildOutcome::End::kTimedOut:
        candidate->outcome = kOutcomeTimedOut;
        candidate->note = "did not finish " + stage + " within " + std::to_string(timeout_seconds) + " s";
        return;
    case ChildOutcome::End::kExited:
        candidate->outcome = kOutcomeExited;
        candidate->note = "ended while " + stage + " with exit status " + std::to_string(outcome.exit_code);
        return;
    case ChildOutcome::End::kNotStarted: break;
    }
    candidate->outcome = kOutcomeNotStarted;
    candidate->note = "could not start a process to load it in";
}

Candidate Ended(const ChildOutcome &outcome, const std::string &path, const std::string &stage, int timeout_seconds) {
    Candidate candidate;
    candidate.path = path;
    SayHowItEnded(outcome, stage, timeout_seconds, &candidate);
    return candidate;
}

// The user's journal when it is wanted and free; else none, said why.
std::string UsersJournal(const ScanOptions &options) {
    if (options.no_journal || options.read_only) return std::string();
    std::string journal = JournalPath("scan");
    if (journal.empty() || !UseJournal(journal, "scan")) return std::string();
    PIMGR_SetCrashJournal(nullptr);  // the children take it in turn
    return journal;
}

std::vector<std::string> ChildArguments(const std::string &target, const std::string &journal, bool read_only,
                                        bool one_file) {
    std::vector<std::string> arguments{kChildCommand};
    if (!journal.empty()) arguments.insert(arguments.end(), {"--journal", journal});
    if (read_only) arguments.push_back("--read-only");
    if (one_file) arguments.push_back("--file");
    arguments.insert(arguments.end(), {"--", target});
    return arguments;
}

// Runs one child. true when the scan has to go on in another: the child
// died while loading a file past the frontier, which moves up to that file.
bool RunOneChild(const std::string &self, const std::vector<std::string> &arguments, const ScanOptions &options,
                 ScanReport *report, long *frontier) {
    bool to_people = !options.json && !options.names_only;
    ChildReport child(report, *frontier, to_people);
    ChildOutcome outcome = RunChild(self, arguments, options.timeout_seconds,
                                    [&child](const std::string &piece) { return child.Take(piece); });
    bool finished = outcome.end == ChildOutcome::End::kExited && outcome.exit_code == 0 && child.shut_down();
    if (finished) return false;
    if (child.registered()) {
        report->Failed(Ended(outcome, child.exiting(), "shutting down", options.timeout_seconds));
        return false;
    }
    if (child.open().empty()) {
        Candidate failure = Ended(outcome, "", "scanning", options.timeout_seconds);
        if (outcome.end == ChildOutcome::End::kNotStarted) failure.note = "could not start a process to scan in";
        else failure.note = "the scan's process " + failure.note;
        report->Failed(failure);
        return false;
    }
    const OpenLoad &load = child.open().back();
    Candidate stopped = load.candidate;
    SayHowItEnded(outcome, "loading", options.timeout_seconds, &stopped);
    if (load.index <= *frontier) {
        stopped.note += " again in a new process; the scan stops here";
        report->Failed(stopped);
        return false;
    }
    report->Interrupted(stopped, " (the scan goes on in a new process)");
    *frontier = load.index;
    return true;
}

}  // namespace

// Without a journal of the user's, the children share one of their own in a
// temporary directory, which is all they need to go on past a file.
void ScanIsolated(const std::string &self, const std::string &directory, const ScanOptions &options,
                  ScanReport *report) {
    report->run().journal = UsersJournal(options);
    ScanIsolatedWithJournal(self, directory, options, report->run().journal, report);
}

void ScanIsolatedWithJournal(const std::string &self, const std::string &directory, const ScanOptions &options,
                             const std::string &users_journal, ScanReport *report) {
    TemporaryDirectory scratch;
    std::string journal = users_journal;
    if (journal.empty() && !scratch.path().empty()) journal = scratch.path() + "/journal";
    std::vector<std::string> arguments = ChildArguments(directory, journal, options.read_only, false);
    long frontier = -1;
    while (RunOneChild(self, arguments, options, report, &frontier)) {
    }
    report->Finished(!options.json && !options.names_only);
}

// One child and no journal: a file that stops its child is that file's
// verdict, with nothing after it to go on to.
Candidate LoadIsolated(const std::string &self, const std::string &file, int timeout_seconds) {
    ScanOptions quiet;
    quiet.json = true;
    ScanReport report(quiet, nullptr, Style::Plain(), false);
    ChildReport child(&report, -1, false);
    ChildOutcome outcome = RunChild(self, ChildArguments(file, "", true, true), timeout_seconds,
                                    [&child](const std::string &piece) { return child.Take(piece); });
    bool finished = outcome.end == ChildOutcome::End::kExited && outcome.exit_code == 0 && child.shut_down();
    const ScanRun &run = report.run();
    Candidate candidate;
    if (!child.open().empty()) candidate = child.open().front().candidate;
    else if (!run.ended.empty()) candidate = run.ended.back();
    else candidate.path = file;
    candidate.messages = run.messages;
    bool loaded_before = child.open().empty() && !run.ended.empty();
    if (!finished) SayHowItEnded(outcome, loaded_before ? "shutting down" : "loading", timeout_seconds, &candidate);
    return candidate;
}

// --- The child ---------------------------------------------------------------

namespace {

struct ChildArgumentsParsed {
    std::string journal;
    bool read_only = false;
    bool one_file = false;
    std::string target;  // the directory to scan, or with one_file the file to load
};

bool ParseChildArguments(const std::vector<std::string> &arguments, ChildArgumentsParsed *parsed) {
    std::size_t at = 0;
    for (; at < arguments.size() && arguments[at] != "--"; ++at) {
        if (arguments[at] == "--read-only") parsed->read_only = true;
        else if (arguments[at] == "--file") parsed->one_file = true;
        else if (arguments[at] == "--journal" && at + 1 < arguments.size()) parsed->journal = arguments[++at];
        else return false;
    }
    if (at + 2 != arguments.size()) return false;
    parsed->target = arguments[at + 1];
    return true;
}

Json PathEvent(const std::string &path) {
    Json value = Json::object();
    PutText(value, "path", path);
    return value;
}

}  // namespace

int RunChildCommand(const std::vector<std::string> &arguments) {
    ChildArgumentsParsed parsed;
    if (!ParseChildArguments(arguments, &parsed)) return kExitUsage;
    EndWithParent();
    std::FILE *out = TakeStandardOutput();
    if (out == nullptr) return kExitUsage;
    auto send = [out](const Json &value) {
        std::fprintf(out, "%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        std::fflush(out);
    };
    if (!parsed.journal.empty()) PIMGR_SetCrashJournal(parsed.journal.c_str());
    CandidateLog::Listener listener;
    listener.candidate = [&](const Candidate &candidate, bool ended) {
        send(ended ? Json{{"end", ToReport(candidate)}} : Json{{"start", PathEvent(candidate.path)}});
    };
    listener.exit = [&](const std::string &path) { send({{"exit", PathEvent(path)}}); };
    CandidateLog log(listener);
    zq::MessageSink sink([&](int severity, const std::string &text) {
        Message message{severity, text};
        log.Add(message);
        send({{"message", ToJson(message)}});
    });
    if (parsed.one_file) zq::load(parsed.target);
    else zq::init(parsed.target);
    Json plugins = Json::array();
    for (const auto &plugin : zq::plugins()) plugins.push_back(ToJson(DescribePlugin(plugin)));
    send({{"registered", plugins}});
    ShutDown(!parsed.read_only);
    send({{"shut_down", true}});
    PIMGR_SetCrashJournal(nullptr);
    return kExitOk;
}

}  // namespace pimgr
