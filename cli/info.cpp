// pimgr info: one plugin's identity, file, settings file and the settings it
// holds there. It loads the plugin as a host would and shuts it down again
// without writing a file.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "commands.h"
#include "outcomes.h"
#include "plugin_exit.h"
#include "report.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

// Settings files larger than this are not shown (the manager does not read
// them either).
constexpr std::uintmax_t kLargestSettingsFile = 16u << 20;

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
};

// Where the manager keeps a plugin's settings: the path with its extension
// (from the last '.') replaced by ".ini".
std::string SettingsFileOf(const std::string &path) {
    std::size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ".ini";
}

std::string Trimmed(const std::string &text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool IsOwnSection(const std::string &section, const std::string &name) {
    return section == name || section.rfind(name + ".", 0) == 0;
}

// Reads the plugin's sections of the settings file; comments and other
// sections are left out. Read only: the file is never written.
Sections ReadOwnSections(const std::string &file, const std::string &name) {
    Sections sections;
    std::error_code error;
    if (fs::file_size(fs::u8path(file), error) > kLargestSettingsFile || error) return sections;
    std::ifstream stream(fs::u8path(file), std::ios::binary);
    Section *current = nullptr;
    for (std::string line; std::getline(stream, line);) {
        std::string text = Trimmed(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[' && text.find(']') != std::string::npos) {
            std::string section = Trimmed(text.substr(1, text.find(']') - 1));
            current = nullptr;
            if (IsOwnSection(section, name)) {
                sections.emplace_back(section, Section{});
                current = &sections.back().second;
            }
            continue;
        }
        std::size_t equals = text.find('=');
        if (current != nullptr && equals != std::string::npos) {
            current->emplace_back(Trimmed(text.substr(0, equals)), Trimmed(text.substr(equals + 1)));
        }
    }
    return sections;
}

void Describe(const zq::Plugin &plugin, PluginReport *report) {
    report->found = true;
    report->plugin = DescribePlugin(plugin);
    report->settings_file = SettingsFileOf(report->plugin->path);
    std::error_code error;
    report->settings_file_exists = fs::is_regular_file(fs::u8path(report->settings_file), error);
    if (report->settings_file_exists) report->sections = ReadOwnSections(report->settings_file, report->plugin->name);
}

std::optional<zq::Plugin> FindPlugin(const std::string &key) {
    if (auto found = zq::find_by_name(key)) return found;
    return zq::find_by_uuid(key);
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
        found = FindPlugin(plugin);
    }
    if (found) Describe(*found, &report);
    if (!found && is_file && !log.candidates().empty()) report.failure = log.candidates().front();
    ShutDownWithoutWriting();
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

Json ToJson(const PluginReport &report) {
    Json document = {{"format", kJsonFormat}, {"command", "info"}};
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
    document["messages"] = Json::array();
    for (const auto &message : report.messages) document["messages"].push_back(ToJson(message));
    return document;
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

// An argument names a file only in a file's form: with a path separator, or
// a name in .dll. A bare name is a plugin's, even when the working directory
// holds a file of that name, which someone else may have put there.
bool NamesAFile(const std::string &argument) {
    for (char c : argument) {
        if (IsPathSeparator(c)) return true;
    }
    return EndsWithDll(argument);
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
    std::string directory;
    if (!is_file) {
        directory = ScanDirectory(options.directory, "info");
        if (directory.empty()) return kExitUsage;
    }
    // What plugins print themselves goes to standard error: the report is
    // about them, not by them.
    std::FILE *out = TakeStandardOutput();
    if (out == nullptr) out = stdout;
    PluginReport report = Inspect(options.plugin, directory, is_file);
    Style style = options.json ? Style::Plain() : Style::For(out);
    if (options.json) PrintJson(out, ToJson(report));
    else if (report.found) PrintReport(out, style, report);
    std::fflush(out);
    if (!report.found && !options.json) return ReportMissing(Style::For(stderr), options, report, directory);
    return report.found ? kExitOk : kExitRejected;
}

}  // namespace pimgr
