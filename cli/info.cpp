// pimgr info: one plugin's identity, file, settings file and the settings it
// holds there. It loads the plugin as a host would and shuts it down again
// without writing a file. The loading happens in children of pimgr (the
// child protocol of check and scan --isolated) and only the settings file is
// read here; --in-process loads in pimgr's own process, for a debugger.
#include <filesystem>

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

namespace fs = std::filesystem;

using Section = std::vector<std::pair<std::string, std::string>>;
using Sections = std::vector<std::pair<std::string, Section>>;

struct PluginReport {
    bool found = false;
    std::optional<PluginInfo> plugin;
    std::optional<Candidate> failure;  // when it did not load
    std::string settings_file;
    bool settings_file_exists = false;
    Sections sections;  // the plugin's own: its name, or "name.subsection"
    std::vector<Message> messages;
    std::vector<PluginInfo> same_name;  // when the name given is that of several plugins
    // --isolated: the files that crashed, hung or ended a child on the way
    // to the plugin, with pimgr's outcome and words for each.
    std::vector<Candidate> stopped;
};

// The file the manager reads for the plugin, as it names it.
std::string SettingsFileOf(const std::string &path) {
    std::string name(PIMGR_GetSettingsFileName(path.c_str(), nullptr, 0), '\0');
    if (name.empty()) return name;
    name.resize(PIMGR_GetSettingsFileName(path.c_str(), &name[0], name.size()));
    return name;
}

int TakeOwnEntry(const char *section, const char *key, const char *value, void *user) {
    auto *sections = static_cast<Sections *>(user);
    if (sections->empty() || sections->back().first != section) sections->emplace_back(section, Section{});
    sections->back().second.emplace_back(key, value);
    return 1;
}

// The plugin's own sections of the settings file, as the plugin reads them;
// the file is never written.
Sections ReadOwnSections(const std::string &file, const std::string &name) {
    Sections sections;
    PIMGR_EnumPluginSettings(file.c_str(), name.c_str(), &TakeOwnEntry, &sections);
    return sections;
}

void Describe(const PluginInfo &plugin, PluginReport *report) {
    report->found = true;
    report->plugin = plugin;
    report->settings_file = SettingsFileOf(report->plugin->path);
    std::error_code error;
    report->settings_file_exists = fs::is_regular_file(fs::u8path(report->settings_file), error);
    if (report->settings_file_exists) report->sections = ReadOwnSections(report->settings_file, report->plugin->name);
}

// By UUID, which is the one plugin's, else by name, which several may share.
std::optional<zq::Plugin> FindPlugin(const std::string &key, std::vector<PluginInfo> *same_name) {
    if (auto found = zq::find_by_uuid(key)) return found;
    std::optional<zq::Plugin> first;
    for (const auto &plugin : zq::plugins()) {
        if (plugin.name() != key) continue;
        if (!first) first = plugin;
        same_name->push_back(DescribePlugin(plugin));
    }
    if (same_name->size() < 2) same_name->clear();
    return first;
}

// A file is loaded on its own; anything else is a name or UUID text, looked
// for among the plugins a scan of the directory registers.
PluginReport Inspect(const std::string &plugin, const std::string &directory, bool is_file) {
    PluginReport report;
    PluginCodeSpan span("info", (is_file ? "loading " : "scanning ") + Visible(is_file ? plugin : directory));
    CandidateLog log;
    zq::MessageSink sink([&](int severity, const std::string &text) {
        Message message{severity, text};
        log.Add(message);
        report.messages.push_back(std::move(message));
    });
    std::optional<zq::Plugin> found;
    if (is_file) {
        if (zq::load(plugin) && !zq::plugins().empty()) found = zq::plugins().back();
    } else {
        zq::init(directory);
        found = FindPlugin(plugin, &report.same_name);
    }
    if (found && report.same_name.empty()) Describe(DescribePlugin(*found), &report);
    if (!found && is_file && !log.candidates().empty()) report.failure = log.candidates().front();
    ShutDown(false);
    return report;
}

// --isolated, a file: loaded in one child, as check --isolated loads it. A
// plugin whose child did not finish (even in its shutdown) is not shown.
PluginReport InspectFileIsolated(const std::string &self, const std::string &file, int timeout_seconds) {
    PluginReport report;
    Candidate load = LoadIsolated(self, file, timeout_seconds);
    report.messages = load.messages;
    if (load.outcome == PIMGR_OUTCOME_LOADED && load.plugin) Describe(*load.plugin, &report);
    else report.failure = std::move(load);
    return report;
}

// The children's list, by UUID text (as the manager compares it), else by name.
const PluginInfo *FindListed(const std::vector<PluginInfo> &plugins, const std::string &key,
                             std::vector<PluginInfo> *same_name) {
    for (const auto &plugin : plugins) {
        if (plugin.uuid == key) return &plugin;
    }
    const PluginInfo *first = nullptr;
    for (const auto &plugin : plugins) {
        if (plugin.name != key) continue;
        if (first == nullptr) first = &plugin;
        same_name->push_back(plugin);
    }
    if (same_name->size() < 2) same_name->clear();
    return first;
}

// A name: the directory is scanned as scan --isolated --read-only scans it,
// so that a file that stops a child is passed over by the next. With the
// user's journal the files it quarantined are kept out, as in any host, and
// one that stops a child is quarantined for the next; without (empty
// journal), the children share one of their own and nothing is kept out.
PluginReport InspectNameIsolated(const std::string &self, const std::string &key, const std::string &directory,
                                 int timeout_seconds, const std::string &journal) {
    ScanOptions options;
    options.json = true;
    options.read_only = true;
    options.isolated = true;
    options.timeout_seconds = timeout_seconds;
    ScanReport scan(options, nullptr, Style::Plain(), false);
    ScanIsolatedWithJournal(self, directory, options, journal, &scan);
    ScanRun &run = scan.run();
    PluginReport report;
    report.messages = run.messages;
    for (const auto &candidate : run.rejected) {
        if (candidate.outcome < 0) report.stopped.push_back(candidate);
    }
    report.stopped.insert(report.stopped.end(), run.failures.begin(), run.failures.end());
    const PluginInfo *found = FindListed(run.plugins, key, &report.same_name);
    if (found == nullptr || !report.same_name.empty()) return report;
    // A plugin whose shutdown stopped its child fails as a file given alone does.
    for (const auto &candidate : report.stopped) {
        if (candidate.path == found->path) {
            report.failure = candidate;
            return report;
        }
    }
    Describe(*found, &report);
    return report;
}

// A scan for a name runs in pimgr's own process: with the user's journal held,
// the files it quarantined are kept out as in any host, and a file that
// crashes this scan is quarantined for the next.
PluginReport InspectKeepingQuarantineOut(const std::string &plugin, const std::string &directory, bool is_file) {
    bool held = !is_file && HoldUsersJournal();
    PluginReport report = Inspect(plugin, directory, is_file);
    if (held) PIMGR_SetCrashJournal(nullptr);
    return report;
}

void PrintField(std::FILE *out, const char *label, const std::string &value) {
    std::fprintf(out, "%-9s %s\n", label, Visible(value).c_str());
}

void PrintReport(std::FILE *out, const Style &style, const PluginReport &report) {
    const PluginInfo &plugin = *report.plugin;
    PrintField(out, "Name", plugin.name);
    PrintField(out, "Version", plugin.version);
    PrintField(out, "Vendor", plugin.vendor);
    PrintField(out, "UUID", plugin.uuid);
    PrintField(out, "File", plugin.path);
    PrintField(out, "Settings", report.settings_file + (report.settings_file_exists ? "" : " (no such file yet)"));
    for (const auto &[section, keys] : report.sections) {
        std::fprintf(out, "  %s\n", style.Bold("[" + Visible(section) + "]").c_str());
        for (const auto &[key, value] : keys) {
            std::fprintf(out, "  %s = %s\n", Visible(key).c_str(), Visible(value).c_str());
        }
    }
}

Json ToJson(const InfoOptions &options, const PluginReport &report) {
    Json document = {{"format", kJsonFormat}, {"command", "info"}, {"isolated", !options.child.in_process}};
    document["plugin"] = report.plugin ? ToJson(*report.plugin) : Json(nullptr);
    if (report.plugin) {
        PutText(document, "settings_file", report.settings_file);
        document["settings_file_exists"] = report.settings_file_exists;
        document["settings"] = Json::object();
        for (const auto &[section, keys] : report.sections) {
            Json values = Json::object();
            for (const auto &[key, value] : keys) values[key] = value;
            document["settings"][section] = values;
        }
    }
    document["rejected"] = report.failure ? ToJson(*report.failure) : Json(nullptr);
    document["matches"] = Json::array();
    for (const auto &plugin : report.same_name) document["matches"].push_back(ToListedJson(plugin));
    document["messages"] = Json::array();
    for (const auto &message : report.messages) document["messages"].push_back(ToJson(message));
    document["stopped"] = Json::array();
    for (const auto &candidate : report.stopped) document["stopped"].push_back(ToJson(candidate));
    return document;
}

// Several plugins of the name given: which to show is the user's choice.
int ReportSeveral(const InfoOptions &options, const PluginReport &report) {
    std::fprintf(stderr, "pimgr info: %zu plugins are named %s; name one by its file or UUID:\n",
                 report.same_name.size(), Visible(options.plugin).c_str());
    for (const auto &plugin : report.same_name) {
        std::fprintf(stderr, "  %s  %s\n", Visible(plugin.uuid).c_str(), Visible(plugin.path).c_str());
    }
    return kExitUsage;
}

int ReportMissing(const Style &style, const InfoOptions &options, const PluginReport &report,
                  const std::string &directory) {
    std::string plugin = Visible(options.plugin);
    if (report.failure) {
        std::fprintf(stderr, "pimgr info: %s does not load: %s\n", plugin.c_str(),
                     Visible(OutcomeFact(*report.failure)).c_str());
        for (const auto &message : report.messages)
            std::fprintf(stderr, "    %s\n", FormatMessage(style, message).c_str());
    } else {
        std::fprintf(stderr, "pimgr info: no plugin named %s in %s\n", plugin.c_str(), Visible(directory).c_str());
    }
    return kExitRejected;
}

// Each file that stopped a child on the way to the plugin, in check's
// words: "<file>: crashed while loading: signal 11".
void ReportStopped(const PluginReport &report) {
    Style style = Style::For(stderr);
    for (const auto &candidate : report.stopped) {
        std::string path = candidate.path.empty() ? std::string("pimgr") : Visible(candidate.path);
        std::fprintf(stderr, "pimgr info: %s: %s\n", path.c_str(), style.Bad(Visible(candidate.note)).c_str());
    }
}

// A quarantined file stopped a host before: it is not mapped, but
// --isolated looks at it in a child, as at any other file.
PluginReport Gather(const InfoOptions &options, const std::string &self, const std::string &directory, bool is_file) {
    if (is_file) {
        if (std::optional<Candidate> foreign = ForeignFileVerdict(options.plugin)) {
            PluginReport report;
            report.failure = std::move(foreign);
            return report;
        }
    }
    const ChildOptions &child = options.child;
    if (child.isolated && is_file) return InspectFileIsolated(self, options.plugin, child.timeout_seconds);
    if (child.isolated) return InspectNameIsolated(self, options.plugin, directory, child.timeout_seconds, "");
    if (is_file) {
        std::vector<QuarantineEntry> quarantine = UsersQuarantine();
        if (const QuarantineEntry *kept_out = QuarantineEntryFor(quarantine, options.plugin)) {
            PluginReport report;
            report.failure = Candidate{options.plugin, PIMGR_OUTCOME_QUARANTINED, kept_out->reason, "", {}, {}};
            return report;
        }
    }
    if (child.in_process) return InspectKeepingQuarantineOut(options.plugin, directory, is_file);
    if (is_file) return InspectFileIsolated(self, options.plugin, child.timeout_seconds);
    return InspectNameIsolated(self, options.plugin, directory, child.timeout_seconds, FreeUsersJournal());
}

// An argument names a file only in a file's form: with a path separator, or
// a name in .dll. A bare name is a plugin's, even when the working directory
// holds a file of that name, which someone else may have put there.
bool NamesAFile(const std::string &argument) {
    for (char c : argument) {
        if (IsPathSeparator(c)) return true;
    }
    return EndsWithDll(argument);
}

// The identity read from the file comes first: it holds even for a file
// that does not load here.
void PrintFileIdentity(std::FILE *out, const std::string &file) {
    FileIdentityInfo identity = ReadIdentityOf(file);
    if (!identity.read) return;
    PrintField(out, "From file", IdentitySummary(identity));
    PrintField(out, "Format", identity.format + (identity.loadable ? "" : ", built for " + BuiltFor(identity)));
}

Json WithFileIdentity(Json document, const std::string &plugin, bool is_file) {
    document["file_identity"] = is_file ? ToJson(ReadIdentityOf(plugin)) : Json(nullptr);
    return document;
}

}  // namespace

int RunInfo(const InfoOptions &options) {
    std::error_code error;
    bool is_file = NamesAFile(options.plugin);
    if (is_file && !fs::is_regular_file(fs::u8path(options.plugin), error)) {
        bool exists = fs::exists(fs::u8path(options.plugin), error);
        std::fprintf(stderr, "pimgr info: %s: %s\n", Visible(options.plugin).c_str(),
                     exists ? "not a plugin file" : "no such file");
        return kExitUsage;
    }
    std::string self = options.child.in_process ? std::string() : ExecutablePath();
    if (!options.child.in_process && self.empty()) {
        std::fprintf(stderr,
                     "pimgr info: cannot find pimgr's own file to load plugins in a child process; "
                     "--in-process loads them in pimgr's\n");
        return kExitUsage;
    }
    std::string directory;
    if (!is_file) {
        directory = ScanDirectory(options.directory, "info");
        if (directory.empty()) return kExitUsage;
    }
    // What plugins print themselves goes to standard error: the report is
    // about them, not by them.
    std::FILE *out = TakeStandardOutput();
    if (out == nullptr) out = stdout;
    PluginReport report = Gather(options, self, directory, is_file);
    Style style = options.json ? Style::Plain() : Style::For(out);
    if (options.json) PrintJson(out, WithFileIdentity(ToJson(options, report), options.plugin, is_file));
    else if (is_file) PrintFileIdentity(out, options.plugin);
    if (!options.json && report.found) PrintReport(out, style, report);
    std::fflush(out);
    if (!options.json) ReportStopped(report);
    if (!report.same_name.empty()) return options.json ? kExitUsage : ReportSeveral(options, report);
    if (!report.found && !options.json) return ReportMissing(Style::For(stderr), options, report, directory);
    return report.found ? kExitOk : kExitRejected;
}

}  // namespace pimgr
