// pimgr scan: the host's start-up path on a directory tree, then the table
// of what it registered, then the shutdown and what was rejected.
#include "scan.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "journal.h"
#include "plugin_exit.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

void SortPlugins(const std::string &order, std::vector<PluginInfo> *plugins) {
    auto by = [&](auto key) {
        std::stable_sort(plugins->begin(), plugins->end(),
                         [&](const PluginInfo &a, const PluginInfo &b) { return key(a) < key(b); });
    };
    if (order == "name") by([](const PluginInfo &plugin) { return plugin.name; });
    if (order == "path") by([](const PluginInfo &plugin) { return plugin.path; });
}

std::string Counted(std::size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void PrintRegistered(const Style &style, const ScanRun &run) {
    if (run.plugins.empty()) return;
    std::printf("\n%s:\n", style.Bold("Registered").c_str());
    PrintPluginTable(stdout, style, run.plugins);
}

// A blank line before each part, but none before the first line of all
// (which --quiet may leave to this part).
void StartPart(bool *printed) {
    if (*printed) std::printf("\n");
    *printed = true;
}

void PrintProblems(const Style &style, const ScanRun &run, bool *printed) {
    if (!run.rejected.empty()) {
        StartPart(printed);
        std::printf("%s:\n", style.Bold("Rejected").c_str());
        for (const auto &candidate : run.rejected) {
            std::printf("  %s: %s\n", Visible(candidate.path).c_str(),
                        style.Bad(Visible(OutcomeFact(candidate))).c_str());
        }
    }
    if (!run.failures.empty()) {
        StartPart(printed);
        std::printf("%s:\n", style.Bold("Failed").c_str());
    }
    for (const auto &failure : run.failures) {
        std::string where = failure.path.empty() ? "pimgr" : Visible(failure.path);
        std::printf("  %s: %s\n", where.c_str(), style.Bad(Visible(failure.note)).c_str());
    }
    if (!run.warnings.empty()) StartPart(printed);
    for (const auto &warning : run.warnings) std::printf("%s\n", FormatMessage(style, AsMessage(warning)).c_str());
}

// The last line of the text output, so that a long scan ends with its count.
std::string Summary(const ScanRun &run) {
    std::string line = Counted(run.plugins.size(), "plugin", "plugins") + " registered, " +
                       std::to_string(run.rejected.size()) + " rejected";
    if (!run.failures.empty()) line += ", " + std::to_string(run.failures.size()) + " failed";
    return line + ".";
}

// Plugins that share a name: a host that looks a plugin up by name gets the
// first of them only.
std::vector<Warning> SharedNameWarnings(const std::vector<PluginInfo> &plugins) {
    std::map<std::string, std::vector<const PluginInfo *>> by_name;
    std::vector<std::string> order;
    for (const auto &plugin : plugins) {
        auto &holders = by_name[plugin.name];
        if (holders.empty()) order.push_back(plugin.name);
        holders.push_back(&plugin);
    }
    std::vector<Warning> warnings;
    for (const auto &name : order) {
        const auto &holders = by_name[name];
        if (holders.size() < 2) continue;
        Warning warning{"same_name", {}, 1, ""};
        warning.text = std::to_string(holders.size()) + " plugins share the name " + name +
                       "; a look-up by name finds the first only:";
        for (const PluginInfo *plugin : holders) {
            warning.text += " " + plugin->path;
            warning.paths.push_back(plugin->path);
        }
        warnings.push_back(std::move(warning));
    }
    return warnings;
}

// The manager's reporter and load observer, for a scan in this process.
void ScanHere(const std::string &directory, const ScanOptions &options, ScanReport *report) {
    PluginCodeSpan span("scan", "scanning " + Visible(directory));
    CandidateLog::Listener listener;
    listener.candidate = [report](const Candidate &candidate, bool ended) {
        if (ended) report->Ended(candidate);
        else report->Started(candidate.path);
    };
    CandidateLog log(listener);
    zq::MessageSink sink([&](int severity, const std::string &text) {
        Message message{severity, text};
        log.Add(message);
        report->Message(message);
    });
    zq::init(directory);
    std::vector<PluginInfo> plugins;
    for (const auto &plugin : zq::plugins()) plugins.push_back(DescribePlugin(plugin));
    bool to_people = !options.json && !options.names_only;
    report->Registered(std::move(plugins), to_people);
    ShutDown(!options.read_only);
    report->Finished(to_people);
}

// The journal a scan in this process keeps: none when asked for none, or
// when --read-only promises that no file is written. The probe needs one.
void KeepJournal(const ScanOptions &options, ScanRun *run) {
    run->probe.reason = options.read_only ? "--read-only keeps no crash journal, which the probe needs"
                                          : "--no-journal: the probe needs a crash journal";
    if (options.no_journal || options.read_only) return;
    std::string journal = JournalPath("scan");
    if (!journal.empty() && UseJournal(journal, "scan")) run->journal = journal;
    run->probe.reason = "no crash journal could be kept, which the probe needs";
    if (run->journal.empty()) return;
    run->probe.reason = "turned off with --no-probe";
    if (!options.no_probe) run->probe = UseProbe("scan");
}

// Before the first file: whether the probe is on, so that a scan that dies
// of a file says why the probe did not catch it.
void SayProbe(const ScanOptions &options, const ProbeState &probe) {
    if (options.quiet || options.json || options.names_only) return;
    if (!probe.on) std::printf("Probe: off (%s)\n", Visible(probe.reason).c_str());
    else if (probe.helper.empty()) std::printf("Probe: on (the helper installed with the library)\n");
    else std::printf("Probe: on (%s)\n", Visible(probe.helper).c_str());
}

void Scan(const std::string &directory, const ScanOptions &options, ScanReport *report) {
    if (options.isolated) {
        report->run().probe.reason = "--isolated: each file is loaded in a child process instead";
        SayProbe(options, report->run().probe);
        ScanIsolated(ExecutablePath(), directory, options, report);
        return;
    }
    KeepJournal(options, &report->run());
    SayProbe(options, report->run().probe);
    ScanHere(directory, options, report);
    PIMGR_SetCrashJournal(nullptr);
}

// The directory without separators at its end, so that pimgr's lines and the
// paths the manager builds from it have no doubled '/'. A root keeps its own.
std::string WithoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && IsPathSeparator(text.back()) && text[text.size() - 2] != ':') text.pop_back();
    return text;
}

bool IsDirectory(const std::string &path) {
    std::error_code error;
    return fs::is_directory(fs::u8path(path), error);
}

// Whatever a plugin prints itself goes to standard error, so that standard
// output holds the document (or the names) alone; so do the messages of
// --names and the lines of --verbose.
ScanRun ScanForScripts(const std::string &directory, const ScanOptions &options) {
    std::FILE *out = TakeStandardOutput();
    if (out == nullptr) out = stdout;
    bool to_stderr = options.names_only || options.verbose;
    ScanReport report(options, to_stderr ? stderr : nullptr, Style::Plain(), options.names_only);
    Scan(directory, options, &report);
    if (options.names_only) {
        for (const auto &warning : report.run().warnings)
            std::fprintf(stderr, "%s\n", FormatMessage(Style::Plain(), AsMessage(warning)).c_str());
    }
    if (options.json) {
        PrintJson(out, ToJson(directory, options, report.run()));
    } else {
        for (const auto &plugin : report.run().plugins) std::fprintf(out, "%s\n", Visible(plugin.name).c_str());
    }
    std::fflush(out);
    return report.run();
}

ScanRun ScanForPeople(const std::string &directory, const ScanOptions &options) {
    Style style = Style::For(stdout);
    if (!options.quiet) std::printf("Scanning %s\n", Visible(directory).c_str());
    ScanReport report(options, stdout, style, true);
    report.ShowProgress(IsTerminal(stderr) && !options.verbose);
    Scan(directory, options, &report);
    return report.run();
}

}  // namespace

ScanReport::ScanReport(const ScanOptions &options, std::FILE *live, Style style, bool messages)
    : options_(options), live_(live), style_(style), messages_(messages) {}

void ScanReport::Line(const std::string &text) {
    if (live_ == nullptr) return;
    ClearProgress();
    std::fprintf(live_, "%s\n", text.c_str());
    if (live_ == stdout) printed_ = true;
}

void ScanReport::ShowProgress(bool on) { progress_ = on; }

// One line on the terminal's standard error, rewritten for each file, so
// that a scan that hangs shows the file it hangs in.
void ScanReport::Progress(const std::string &path) {
    if (!progress_) return;
    std::fprintf(stderr, "\r\033[KLoading %s", Visible(path).c_str());
    std::fflush(stderr);
    progress_shown_ = true;
}

void ScanReport::ClearProgress() {
    if (!progress_shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    progress_shown_ = false;
}

// --quiet and --names show only what went wrong: warnings and errors.
void ScanReport::Message(const pimgr::Message &message) {
    bool problem = message.severity >= 1;
    if (messages_ && (problem || !(options_.quiet || options_.names_only))) Line(FormatMessage(style_, message));
    run_.messages.push_back(message);
}

// --verbose names each file before it is opened, so that a crash is seen
// right after the name of the file at fault.
void ScanReport::Started(const std::string &path) {
    if (options_.verbose) Line("Loading " + Visible(path));
    Progress(path);
}

// The manager's message on a duplicate UUID names the file only: the line
// after it names the plugin that holds the UUID.
void ScanReport::Ended(const Candidate &candidate) {
    run_.ended.push_back(candidate);
    if (candidate.outcome == PIMGR_OUTCOME_NOT_A_PLUGIN) run_.passed_over.push_back(candidate);
    else if (IsRejection(candidate.outcome)) run_.rejected.push_back(candidate);
    std::string fact = Visible(OutcomeFact(candidate));
    if (options_.verbose) {
        Line("  -> " + (IsRejection(candidate.outcome) ? style_.Bad(fact) : fact));
    } else if (!OpenFailureReason(candidate).empty() && messages_) {
        Line("  reason: " + Visible(OpenFailureReason(candidate)));
    } else if (candidate.outcome == PIMGR_OUTCOME_DUPLICATE_UUID && messages_ && !candidate.detail.empty()) {
        Line("  UUID held by: " + Visible(candidate.detail));
    }
}

void ScanReport::Interrupted(const Candidate &candidate, const std::string &next) {
    run_.ended.push_back(candidate);
    run_.rejected.push_back(candidate);
    Line(Visible(candidate.path) + ": " + style_.Bad(Visible(candidate.note)) + next);
}

void ScanReport::Failed(const Candidate &failure) {
    run_.failures.push_back(failure);
    Line((failure.path.empty() ? std::string("pimgr") : Visible(failure.path)) + ": " +
         style_.Bad(Visible(failure.note)));
}

void ScanReport::Registered(std::vector<PluginInfo> plugins, bool to_people) {
    ClearProgress();
    run_.plugins = std::move(plugins);
    run_.warnings = SharedNameWarnings(run_.plugins);
    SortPlugins(options_.sort, &run_.plugins);
    if (!to_people || options_.quiet) return;
    PrintRegistered(style_, run_);
    printed_ = true;
    std::printf(options_.read_only ? "\nShutting down (settings files left alone).\n" : "\nShutting down.\n");
}

void ScanReport::Finished(bool to_people) {
    ClearProgress();
    if (!to_people) return;
    PrintProblems(style_, run_, &printed_);
    StartPart(&printed_);
    std::printf("%s\n", Summary(run_).c_str());
}

Json ToJson(const std::string &directory, const ScanOptions &options, const ScanRun &run) {
    Json document = {{"format", kJsonFormat}, {"command", "scan"}};
    PutText(document, "directory", directory);
    document["read_only"] = options.read_only;
    document["isolated"] = options.isolated;
    document["journal"] = run.journal.empty() ? Json(nullptr) : Json(run.journal);
    document["probe"] = {{"on", run.probe.on},
                         {"helper", run.probe.helper.empty() ? Json(nullptr) : Json(run.probe.helper)},
                         {"reason", run.probe.on ? Json(nullptr) : Json(run.probe.reason)}};
    document["counts"] = {
        {"registered", run.plugins.size()}, {"rejected", run.rejected.size()}, {"passed_over", run.passed_over.size()}};
    document["messages"] = Json::array();
    for (const auto &message : run.messages) document["messages"].push_back(ToJson(message));
    document["plugins"] = Json::array();
    for (const auto &plugin : run.plugins) document["plugins"].push_back(ToListedJson(plugin));
    document["rejected"] = Json::array();
    for (const auto &candidate : run.rejected) document["rejected"].push_back(ToJson(candidate));
    document["passed_over"] = Json::array();
    for (const auto &candidate : run.passed_over) document["passed_over"].push_back(ToJson(candidate));
    document["failures"] = Json::array();
    for (const auto &failure : run.failures) document["failures"].push_back(ToJson(failure));
    document["warnings"] = Json::array();
    for (const auto &warning : run.warnings) document["warnings"].push_back(ToJson(warning));
    return document;
}

std::string BundledExampleTree() {
    std::string self = ExecutablePath();
    if (self.empty()) return std::string();
    fs::path bin = fs::u8path(self).parent_path();
    for (const char *relative : {PIMGR_INSTALLED_EXAMPLES, PIMGR_BUILT_EXAMPLES}) {
        fs::path tree = (bin / fs::u8path(relative)).lexically_normal();
        if (IsDirectory(tree.u8string())) return WithoutTrailingSeparators(tree.generic_string());
    }
    return std::string();
}

std::string ScanDirectory(const std::optional<std::string> &given, const char *command) {
    if (given && given->empty()) {
        std::fprintf(stderr, "pimgr %s: the directory given is an empty string; name a directory\n", command);
        return std::string();
    }
    std::string directory = given ? WithoutTrailingSeparators(*given) : BundledExampleTree();
    if (directory.empty()) {
        std::fprintf(stderr, "pimgr %s: no example plugins found beside pimgr; name a directory\n", command);
        return std::string();
    }
    if (!IsDirectory(directory)) {
        std::fprintf(stderr, "pimgr %s: not a directory: %s\n", command, Visible(directory).c_str());
        return std::string();
    }
    return directory;
}

// Anything rejected, crashed or hung gives status 1, as for check.
int RunScan(const ScanOptions &options) {
    std::string directory = ScanDirectory(options.directory, "scan");
    if (directory.empty()) return kExitUsage;
    if (options.isolated && ExecutablePath().empty()) {
        std::fprintf(stderr, "pimgr scan: cannot find pimgr's own file to run it isolated\n");
        return kExitUsage;
    }
    bool for_scripts = options.json || options.names_only;
    ScanRun run = for_scripts ? ScanForScripts(directory, options) : ScanForPeople(directory, options);
    return run.rejected.empty() && run.failures.empty() ? kExitOk : kExitRejected;
}

}  // namespace pimgr
