// pimgr check: loads each file as a host would and gives a verdict with the
// manager's reasons. Each file is loaded in a child process, so that a plugin
// that crashes or hangs cannot take the check down with it; --in-process
// loads it in pimgr's own, for a debugger.
#include <cctype>
#include <filesystem>
#include <functional>

#include "commands.h"
#include "file_identity.h"
#include "journal.h"
#include "outcomes.h"
#include "plugin_exit.h"
#include "report.h"
#include "scan.h"
#include "system.h"

namespace pimgr {

namespace {

struct FileCheck {
    Candidate load;                 // the manager's outcome, or pimgr's for a child that did not finish
    std::vector<Warning> warnings;  // what a scan would do differently
};

bool Loaded(const FileCheck &check) { return check.load.outcome == PIMGR_OUTCOME_LOADED; }

// Each file is loaded into a fresh list and shut down again, so that files are
// judged one by one: a second copy of a plugin is not a duplicate here. The
// verdict is the manager's outcome, never read from its messages (a library
// without plugin symbols is passed over without any).
Candidate LoadHere(const std::string &file) {
    PluginCodeSpan span("check", "loading " + Visible(file));
    std::vector<Message> messages;
    std::optional<Candidate> load;
    {
        CandidateLog log;
        zq::MessageSink sink([&](int severity, const std::string &text) { messages.push_back({severity, text}); });
        zq::load(file);
        if (!log.candidates().empty()) load = log.candidates().front();
        ShutDown(false);
    }
    Candidate result = load ? *load : Candidate{file, PIMGR_OUTCOME_NONE, "", "", {}, {}};
    result.messages = std::move(messages);
    return result;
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
        const std::string &file = check.load.path;
        if (!EndsWithDll(file)) {
            check.warnings.push_back(
                {"not_dll_name", {file}, 1, "a scan passes over this file: its name does not end in .dll"});
        }
        if (!check.load.plugin) continue;
        const PluginInfo &plugin = *check.load.plugin;
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            const Candidate &other = checks[earlier].load;
            if (!other.plugin) continue;
            std::vector<std::string> both{file, other.path};
            if (other.plugin->uuid == plugin.uuid) {
                check.warnings.push_back(
                    {"same_uuid", both, 1,
                     "same UUID as " + other.path + ": a scan that finds both loads only the first"});
            } else if (Lower(other.plugin->uuid) == Lower(plugin.uuid)) {
                check.warnings.push_back({"uuid_case", both, 0,
                                          "UUID differs from that of " + other.path +
                                              " only in letter case: they count as different plugins"});
            } else if (other.plugin->name == plugin.name) {
                check.warnings.push_back(
                    {"same_name", both, 1,
                     "same name as " + other.path + ": a look-up by name finds only the first loaded"});
            }
        }
    }
}

// --- Output -----------------------------------------------------------------

// "<file>: loaded (identity)", "<file>: rejected", "<file>: not a plugin (why)",
// or pimgr's words for a child that did not finish.
std::string VerdictLine(const Style &style, const FileCheck &check) {
    const Candidate &load = check.load;
    std::string line = Visible(load.path) + ": ";
    if (load.outcome < 0) return line + style.Bad(Visible(load.note));
    std::string why;
    if (Loaded(check)) {
        line += style.Good("loaded");
    } else if (load.outcome == PIMGR_OUTCOME_NOT_A_PLUGIN) {
        line += style.Bad("not a plugin");
        why = "it exports none of the six plugin symbols";
    } else if (load.outcome == PIMGR_OUTCOME_QUARANTINED) {
        line += style.Bad("quarantined");
        why = load.detail + "; not mapped: check --isolated looks at it in a child";
    } else {
        line += style.Bad("rejected");
        if (!OpenFailureReason(load).empty()) why = OutcomeFact(load);
    }
    if (load.plugin) {
        const PluginInfo &plugin = *load.plugin;
        line += " (" + Visible(plugin.name + " " + plugin.version + ", " + plugin.vendor + ", " + plugin.uuid) + ")";
    }
    if (!why.empty()) line += " (" + Visible(why) + ")";
    return line;
}

void PrintCheck(const Style &style, const FileCheck &check) {
    std::printf("%s\n", VerdictLine(style, check).c_str());
    for (const auto &message : check.load.messages) std::printf("    %s\n", FormatMessage(style, message).c_str());
}

void PrintWarnings(const Style &style, const std::vector<FileCheck> &checks) {
    for (const auto &check : checks) {
        for (const auto &warning : check.warnings) {
            std::printf("%s: %s\n", Visible(check.load.path).c_str(), FormatMessage(style, AsMessage(warning)).c_str());
        }
    }
}

// A file's entry is a scan's candidate (the same keys), with the plugin and
// the warnings beside it.
Json ToJson(const FileCheck &check) {
    Json value = ToJson(check.load);
    value["plugin"] = check.load.plugin ? ToJson(*check.load.plugin) : Json(nullptr);
    value["file_identity"] = ToJson(ReadIdentityOf(check.load.path));
    value["warnings"] = Json::array();
    for (const auto &warning : check.warnings) value["warnings"].push_back(ToJson(warning));
    return value;
}

Json ToJson(const CheckOptions &options, const std::vector<FileCheck> &checks) {
    Json document = {{"format", kJsonFormat}, {"command", "check"}, {"isolated", !options.child.in_process}};
    document["files"] = Json::array();
    std::size_t loaded = 0, passed_over = 0;
    for (const auto &check : checks) {
        document["files"].push_back(ToJson(check));
        if (Loaded(check)) ++loaded;
        if (check.load.outcome == PIMGR_OUTCOME_NOT_A_PLUGIN) ++passed_over;
    }
    // As a scan counts: a library that is no plugin is passed over, not rejected.
    document["counts"] = {{"files", checks.size()},
                          {"loaded", loaded},
                          {"rejected", checks.size() - loaded - passed_over},
                          {"passed_over", passed_over}};
    return document;
}

// A file that scans keep out is not mapped: it stopped a host before.
// --isolated still looks at it, in a child.
FileCheck CheckOne(const CheckOptions &options, const std::string &self, const std::string &file,
                   const std::vector<QuarantineEntry> &quarantine) {
    if (std::optional<Candidate> foreign = ForeignFileVerdict(file)) return FileCheck{*foreign, {}};
    const ChildOptions &child = options.child;
    if (const QuarantineEntry *entry = child.isolated ? nullptr : QuarantineEntryFor(quarantine, file)) {
        return FileCheck{Candidate{file, PIMGR_OUTCOME_QUARANTINED, entry->reason, "", {}, {}}, {}};
    }
    if (child.in_process) return FileCheck{LoadHere(file), {}};
    return FileCheck{LoadIsolated(self, file, child.timeout_seconds), {}};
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
    if (!options.child.in_process && self.empty()) {
        std::fprintf(stderr,
                     "pimgr check: cannot find pimgr's own file to load plugins in a child process; "
                     "--in-process loads them in pimgr's\n");
        return kExitUsage;
    }
    std::FILE *out = options.json ? TakeStandardOutput() : stdout;
    Style style = options.json ? Style::Plain() : Style::For(stdout);
    std::vector<QuarantineEntry> quarantine =
        options.child.isolated ? std::vector<QuarantineEntry>{} : UsersQuarantine();
    std::vector<FileCheck> checks;
    bool all_loaded = true;
    for (const auto &file : options.files) {
        std::string identity = options.json ? std::string() : FileIdentityLine(file);
        if (!identity.empty()) std::printf("%s\n", identity.c_str());
        checks.push_back(CheckOne(options, self, file, quarantine));
        all_loaded = all_loaded && Loaded(checks.back());
        if (!options.json) PrintCheck(style, checks.back());
    }
    AddScanWarnings(checks);
    if (options.json) PrintJson(out != nullptr ? out : stdout, ToJson(options, checks));
    else PrintWarnings(style, checks);
    return all_loaded ? kExitOk : kExitRejected;
}

}  // namespace pimgr
