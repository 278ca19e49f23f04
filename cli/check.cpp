// pimgr check: loads each file as a host would and gives a verdict with the
// manager's reasons. With --isolated each file is loaded in a child process,
// so that a plugin that crashes or hangs cannot take the check down with it.
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>

#include "commands.h"
#include "outcomes.h"
#include "plugin_exit.h"
#include "report.h"
#include "system.h"

namespace pimgr {

namespace {

enum class Verdict { kLoaded, kRejected, kNotAPlugin, kCrashed, kTimedOut, kFailed };

const char *VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::kLoaded: return "loaded";
    case Verdict::kRejected: return "rejected";
    case Verdict::kNotAPlugin: return "not a plugin";
    case Verdict::kCrashed: return "crashed";
    case Verdict::kTimedOut: return "timed out";
    case Verdict::kFailed: return "failed";
    }
    return "failed";
}

struct FileCheck {
    std::string file;
    Verdict verdict = Verdict::kFailed;
    std::string detail;  // why, when the messages do not say it
    std::vector<Message> messages;
    std::optional<PluginInfo> plugin;
    std::vector<Message> warnings;  // what a scan would do differently
    std::string outcome;            // empty when the load never ended
    std::string outcome_detail;     // the manager's fact about the outcome
};

// What one load gave, the same whether it ran here or in a child.
struct LoadResult {
    std::vector<Message> messages;
    bool reached_verdict = false;  // the load returned
    bool loaded = false;
    std::optional<PluginInfo> plugin;
    bool shut_down = false;  // the shutdown returned
    std::string outcome;     // the manager's outcome identifier, once the load ended
    std::string detail;      // and its fact: the system's reason for a file it could not open
};

// The verdict is the manager's outcome, never read from its messages (a
// library without plugin symbols is passed over without any). A file that
// could not be opened gets the system's reason.
FileCheck Judge(const std::string &file, LoadResult result) {
    FileCheck check{file, Verdict::kRejected, "",           std::move(result.messages), std::move(result.plugin),
                    {},   result.outcome,     result.detail};
    int outcome = OutcomeFromId(result.outcome);
    if (result.outcome.empty()) outcome = result.loaded ? PIMGR_OUTCOME_LOADED : PIMGR_OUTCOME_NONE;
    switch (outcome) {
    case PIMGR_OUTCOME_LOADED: check.verdict = Verdict::kLoaded; break;
    case PIMGR_OUTCOME_NOT_A_PLUGIN:
        check.verdict = Verdict::kNotAPlugin;
        check.detail = "it exports none of the six plugin symbols";
        break;
    case PIMGR_OUTCOME_OPEN_FAILED:
        if (!result.detail.empty()) check.detail = "could not open: " + result.detail;
        break;
    default: break;
    }
    return check;
}

// --- Loading in this process ------------------------------------------------

// Watches a load as it happens: each message, then the load's result just
// before the shutdown.
struct LoadWatch {
    std::function<void(const Message &)> message;
    std::function<void(const LoadResult &)> verdict;
};

// Each file is loaded into a fresh list and shut down again, so that files are
// judged one by one: a second copy of a plugin is not a duplicate here.
LoadResult LoadHere(const std::string &file, const LoadWatch &watch) {
    LoadResult result;
    PluginCodeSpan span("check", "loading " + Visible(file));
    CandidateLog log;
    zq::MessageSink sink([&](int severity, const std::string &text) {
        result.messages.push_back(Message{severity, text});
        if (watch.message) watch.message(result.messages.back());
    });
    result.loaded = zq::load(file);
    result.reached_verdict = true;
    if (!log.candidates().empty()) {
        result.outcome = OutcomeId(log.candidates().front().outcome);
        result.detail = log.candidates().front().detail;
    }
    if (result.loaded) {
        auto registered = zq::plugins();
        if (!registered.empty()) result.plugin = DescribePlugin(registered.back());
    }
    if (watch.verdict) watch.verdict(result);
    ShutDownWithoutWriting();
    result.shut_down = true;
    return result;
}

// --- Loading in a child process ---------------------------------------------

// The child's report, one JSON object a line: {"message": ...} as each
// arrives, {"loaded": ..., "plugin": ...} when the load returns, {"shut_down":
// true} when PIMGR_Exit returns. A crash cuts it short where it happened.
void ReadChildReport(const std::string &output, LoadResult *result) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        Json value = Json::parse(line, nullptr, false);
        if (!value.is_object()) continue;
        Message message;
        PluginInfo plugin;
        if (value.contains("message") && FromJson(value["message"], &message)) result->messages.push_back(message);
        if (value.contains("loaded") && value["loaded"].is_boolean()) {
            result->reached_verdict = true;
            result->loaded = value["loaded"].get<bool>();
            if (value.contains("outcome") && value["outcome"].is_string())
                result->outcome = value["outcome"].get<std::string>();
            ReadText(value, "detail", &result->detail);
            if (value.contains("plugin") && FromJson(value["plugin"], &plugin)) result->plugin = plugin;
        }
        if (value.contains("shut_down")) result->shut_down = true;
    }
}

std::string Stage(const LoadResult &result) { return result.reached_verdict ? "shutting down" : "loading"; }

FileCheck LoadInChild(const std::string &self, const std::string &file, int timeout_seconds) {
    ChildOutcome outcome = RunChild(self, {kLoadOneCommand, "--", file}, timeout_seconds);
    LoadResult result;
    ReadChildReport(outcome.output, &result);
    std::string stage = Stage(result);
    bool finished = outcome.end == ChildOutcome::End::kExited && outcome.exit_code == 0 && result.shut_down;
    if (finished) return Judge(file, std::move(result));
    FileCheck check{file, Verdict::kFailed, "", std::move(result.messages), std::move(result.plugin), {}, "", ""};
    switch (outcome.end) {
    case ChildOutcome::End::kCrashed:
        check.verdict = Verdict::kCrashed;
        check.detail = "crashed while " + stage + ": " + outcome.crash;
        break;
    case ChildOutcome::End::kTimedOut:
        check.verdict = Verdict::kTimedOut;
        check.detail = "did not finish " + stage + " within " + std::to_string(timeout_seconds) + " s";
        break;
    case ChildOutcome::End::kExited:
        check.detail = "ended while " + stage + " with exit status " + std::to_string(outcome.exit_code);
        break;
    case ChildOutcome::End::kNotStarted: check.detail = "could not start a process to load it in"; break;
    }
    return check;
}

// --- What a scan would make of the files -------------------------------------

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A scan takes only *.dll files, and of several plugins with one UUID text
// only the first; UUID texts that differ in letter case alone count as two.
void AddScanWarnings(std::vector<FileCheck> &checks) {
    for (std::size_t index = 0; index < checks.size(); ++index) {
        FileCheck &check = checks[index];
        if (!EndsWithDll(check.file)) {
            check.warnings.push_back({1, "a scan passes over this file: its name does not end in .dll"});
        }
        if (!check.plugin) continue;
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            const FileCheck &other = checks[earlier];
            if (!other.plugin) continue;
            if (other.plugin->uuid == check.plugin->uuid) {
                check.warnings.push_back(
                    {1, "same UUID as " + other.file + ": a scan that finds both loads only the first"});
            } else if (Lower(other.plugin->uuid) == Lower(check.plugin->uuid)) {
                check.warnings.push_back({0, "UUID differs from that of " + other.file +
                                                 " only in letter case: they count as different plugins"});
            }
        }
    }
}

// --- Output -----------------------------------------------------------------

// "<file>: loaded (identity)", "<file>: rejected", "<file>: not a plugin (why)",
// or "<file>: <what happened>" for a load that never returned.
std::string VerdictLine(const Style &style, const FileCheck &check) {
    std::string line = Visible(check.file) + ": ";
    switch (check.verdict) {
    case Verdict::kLoaded: line += style.Good(VerdictName(check.verdict)); break;
    case Verdict::kRejected:
    case Verdict::kNotAPlugin: line += style.Bad(VerdictName(check.verdict)); break;
    default: return line + style.Bad(Visible(check.detail));
    }
    if (check.plugin) {
        const PluginInfo &plugin = *check.plugin;
        line += " (" + Visible(plugin.name + " " + plugin.version + ", " + plugin.vendor + ", " + plugin.uuid) + ")";
    }
    if (!check.detail.empty()) line += " (" + Visible(check.detail) + ")";
    return line;
}

void PrintCheck(const Style &style, const FileCheck &check) {
    std::printf("%s\n", VerdictLine(style, check).c_str());
    for (const auto &message : check.messages) std::printf("    %s\n", FormatMessage(style, message).c_str());
}

void PrintWarnings(const Style &style, const std::vector<FileCheck> &checks) {
    for (const auto &check : checks) {
        for (const auto &warning : check.warnings) {
            std::printf("%s: %s\n", Visible(check.file).c_str(), FormatMessage(style, warning).c_str());
        }
    }
}

Json ToJson(const FileCheck &check) {
    Json value = Json::object();
    PutText(value, "file", check.file);
    value["verdict"] = VerdictName(check.verdict);
    value["outcome"] = check.outcome.empty() ? Json(nullptr) : Json(check.outcome);
    PutText(value, "outcome_detail", check.outcome_detail);
    PutText(value, "detail", check.detail);
    value["messages"] = Json::array();
    for (const auto &message : check.messages) value["messages"].push_back(ToJson(message));
    value["plugin"] = check.plugin ? ToJson(*check.plugin) : Json(nullptr);
    value["warnings"] = Json::array();
    for (const auto &warning : check.warnings) value["warnings"].push_back(ToJson(warning));
    return value;
}

Json ToJson(const CheckOptions &options, const std::vector<FileCheck> &checks) {
    Json document = {{"format", kJsonFormat}, {"command", "check"}, {"isolated", options.isolated}};
    document["files"] = Json::array();
    std::size_t loaded = 0;
    for (const auto &check : checks) {
        document["files"].push_back(ToJson(check));
        if (check.verdict == Verdict::kLoaded) ++loaded;
    }
    document["counts"] = {{"files", checks.size()}, {"loaded", loaded}, {"rejected", checks.size() - loaded}};
    document["loaded"] = loaded;
    document["rejected"] = checks.size() - loaded;
    return document;
}

FileCheck CheckOne(const CheckOptions &options, const std::string &self, const std::string &file) {
    if (options.isolated) return LoadInChild(self, file, options.timeout_seconds);
    return Judge(file, LoadHere(file, LoadWatch{}));
}

}  // namespace

bool EndsWithDll(const std::string &file) {
    std::string name = std::filesystem::u8path(file).filename().u8string();
    return name.size() >= 4 && Lower(name.substr(name.size() - 4)) == ".dll";
}

// A file that is missing, or a directory, is a mistake in the command, not a
// plugin to judge.
int CheckArguments(const std::vector<std::string> &files) {
    for (const auto &file : files) {
        std::error_code error;
        auto status = std::filesystem::status(std::filesystem::u8path(file), error);
        const char *problem = nullptr;
        if (!std::filesystem::exists(status)) problem = "no such file";
        else if (std::filesystem::is_directory(status))
            problem = "a directory, not a plugin file (scan it with pimgr scan)";
        if (problem == nullptr) continue;
        std::fprintf(stderr, "pimgr check: %s: %s\n", Visible(file).c_str(), problem);
        return kExitUsage;
    }
    return kExitOk;
}

int RunCheck(const CheckOptions &options) {
    if (CheckArguments(options.files) != kExitOk) return kExitUsage;
    std::string self = ExecutablePath();
    if (options.isolated && self.empty()) {
        std::fprintf(stderr, "pimgr check: cannot find pimgr's own file to run it isolated\n");
        return kExitUsage;
    }
    std::FILE *out = options.json ? TakeStandardOutput() : stdout;
    Style style = options.json ? Style::Plain() : Style::For(stdout);
    std::vector<FileCheck> checks;
    bool all_loaded = true;
    for (const auto &file : options.files) {
        checks.push_back(CheckOne(options, self, file));
        all_loaded = all_loaded && checks.back().verdict == Verdict::kLoaded;
        if (!options.json) PrintCheck(style, checks.back());
    }
    AddScanWarnings(checks);
    if (options.json) PrintJson(out != nullptr ? out : stdout, ToJson(options, checks));
    else PrintWarnings(style, checks);
    return all_loaded ? kExitOk : kExitRejected;
}

int RunLoadOne(const std::string &file) {
    EndWithParent();
    std::FILE *report = TakeStandardOutput();
    if (report == nullptr) return kExitUsage;
    auto send = [report](const Json &value) {
        std::fprintf(report, "%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        std::fflush(report);
    };
    LoadWatch watch;
    watch.message = [&](const Message &message) { send({{"message", ToJson(message)}}); };
    watch.verdict = [&](const LoadResult &result) {
        Json verdict = {{"loaded", result.loaded}, {"outcome", result.outcome}};
        PutText(verdict, "detail", result.detail);
        if (result.plugin) verdict["plugin"] = ToJson(*result.plugin);
        send(verdict);
    };
    LoadHere(file, watch);
    send({{"shut_down", true}});
    return kExitOk;
}

}  // namespace pimgr
