// pimgr check: loads each file as a host would and gives a verdict with the
// manager's reasons. With --isolated each file is loaded in a child process,
// so that a plugin that crashes or hangs cannot take the check down with it.
#include <functional>
#include <sstream>

#include "commands.h"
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
};

// What one load gave, the same whether it ran here or in a child.
struct LoadResult {
    std::vector<Message> messages;
    bool reached_verdict = false;  // the load returned
    bool loaded = false;
    std::optional<PluginInfo> plugin;
    bool shut_down = false;  // PIMGR_Exit returned
};

// The manager rejects a library that exports none of the plugin symbols
// without a word: a failed load with no message at all.
FileCheck Judge(const std::string &file, LoadResult result) {
    FileCheck check{file, Verdict::kRejected, "", std::move(result.messages), std::move(result.plugin)};
    if (result.loaded) {
        check.verdict = Verdict::kLoaded;
    } else if (check.messages.empty()) {
        check.verdict = Verdict::kNotAPlugin;
        check.detail = "it exports none of the six plugin symbols";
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
    zq::MessageSink sink([&](int severity, const std::string &text) {
        result.messages.push_back(Message{severity, text});
        if (watch.message) watch.message(result.messages.back());
    });
    result.loaded = zq::load(file);
    result.reached_verdict = true;
    if (result.loaded) {
        auto registered = zq::plugins();
        if (!registered.empty()) result.plugin = DescribePlugin(registered.back());
    }
    if (watch.verdict) watch.verdict(result);
    PIMGR_Exit();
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
    FileCheck check{file, Verdict::kFailed, "", std::move(result.messages), std::move(result.plugin)};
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

Json ToJson(const FileCheck &check) {
    Json value = {{"file", check.file}, {"verdict", VerdictName(check.verdict)}, {"detail", check.detail}};
    value["messages"] = Json::array();
    for (const auto &message : check.messages) value["messages"].push_back(ToJson(message));
    value["plugin"] = check.plugin ? ToJson(*check.plugin) : Json(nullptr);
    return value;
}

Json ToJson(const CheckOptions &options, const std::vector<FileCheck> &checks) {
    Json document = {{"command", "check"}, {"isolated", options.isolated}};
    document["files"] = Json::array();
    std::size_t loaded = 0;
    for (const auto &check : checks) {
        document["files"].push_back(ToJson(check));
        if (check.verdict == Verdict::kLoaded) ++loaded;
    }
    document["loaded"] = loaded;
    document["rejected"] = checks.size() - loaded;
    return document;
}

FileCheck CheckOne(const CheckOptions &options, const std::string &self, const std::string &file) {
    if (options.isolated) return LoadInChild(self, file, options.timeout_seconds);
    return Judge(file, LoadHere(file, LoadWatch{}));
}

}  // namespace

int RunCheck(const CheckOptions &options) {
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
    if (options.json) PrintJson(out != nullptr ? out : stdout, ToJson(options, checks));
    return all_loaded ? kExitOk : kExitRejected;
}

int RunLoadOne(const std::string &file) {
    std::FILE *report = TakeStandardOutput();
    if (report == nullptr) return kExitUsage;
    auto send = [report](const Json &value) {
        std::fprintf(report, "%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        std::fflush(report);
    };
    LoadWatch watch;
    watch.message = [&](const Message &message) { send({{"message", ToJson(message)}}); };
    watch.verdict = [&](const LoadResult &result) {
        Json verdict = {{"loaded", result.loaded}};
        if (result.plugin) verdict["plugin"] = ToJson(*result.plugin);
        send(verdict);
    };
    LoadHere(file, watch);
    send({{"shut_down", true}});
    return kExitOk;
}

}  // namespace pimgr
