// pimgr scan: the host's start-up path on a directory tree, then the table
// of what it registered, then the shutdown and what was rejected.
#include <algorithm>
#include <filesystem>

#include "commands.h"
#include "outcomes.h"
#include "report.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

struct ScanRun {
    std::vector<Message> messages;
    std::vector<PluginInfo> plugins;
    std::vector<Candidate> rejected;
    std::vector<std::string> passed_over;  // libraries that are no plugin at all
};

// How scan shows what it does; json and names_only print nothing as it goes.
struct ScanOutput {
    const Style *live = nullptr;  // text for people, each message as it arrives
    const ScanOptions *options = nullptr;
};

void SortPlugins(const std::string &order, std::vector<PluginInfo> *plugins) {
    auto by = [&](auto key) {
        std::stable_sort(plugins->begin(), plugins->end(),
                         [&](const PluginInfo &a, const PluginInfo &b) { return key(a) < key(b); });
    };
    if (order == "name") by([](const PluginInfo &plugin) { return plugin.name; });
    if (order == "path") by([](const PluginInfo &plugin) { return plugin.path; });
}

void FileOutcomes(const CandidateLog &log, ScanRun *run) {
    for (const auto &candidate : log.candidates()) {
        if (candidate.outcome == PIMGR_OUTCOME_NOT_A_PLUGIN) run->passed_over.push_back(candidate.path);
        else if (candidate.outcome != PIMGR_OUTCOME_LOADED) run->rejected.push_back(candidate);
    }
}

std::string Counted(std::size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void PrintRegistered(const Style &style, const ScanRun &run) {
    std::string rejected = ", " + std::to_string(run.rejected.size()) + " rejected";
    if (run.plugins.empty()) {
        std::printf("\nNo plugins registered%s.\n", rejected.c_str());
        return;
    }
    std::printf("\n%s registered%s:\n", Counted(run.plugins.size(), "plugin", "plugins").c_str(), rejected.c_str());
    PrintPluginTable(stdout, style, run.plugins);
}

void PrintRejected(const Style &style, const ScanRun &run) {
    if (run.rejected.empty()) return;
    std::printf("\n%s:\n", style.Bold("Rejected").c_str());
    for (const auto &candidate : run.rejected) {
        std::printf("  %s: %s\n", Visible(candidate.path).c_str(), style.Bad(Visible(OutcomeFact(candidate))).c_str());
    }
}

// Text mode prints each message the moment it arrives, so that what a plugin
// says lines up with the manager's messages around it.
ScanRun Scan(const std::string &directory, const ScanOutput &output) {
    ScanRun run;
    const ScanOptions &options = *output.options;
    CandidateLog log;
    zq::MessageSink sink([&](int severity, const std::string &text) {
        Message message{severity, text};
        if (output.live != nullptr) std::printf("%s\n", FormatMessage(*output.live, message).c_str());
        if (options.names_only) std::fprintf(stderr, "%s\n", FormatMessage(Style::Plain(), message).c_str());
        log.Add(message);
        run.messages.push_back(std::move(message));
    });
    zq::init(directory);
    FileOutcomes(log, &run);
    for (const auto &plugin : zq::plugins()) run.plugins.push_back(DescribePlugin(plugin));
    SortPlugins(options.sort, &run.plugins);
    if (output.live != nullptr) {
        PrintRegistered(*output.live, run);
        std::printf(options.read_only ? "\nShutting down (settings files left alone).\n" : "\nShutting down.\n");
    }
    if (options.read_only) ShutDownWithoutWriting();
    else PIMGR_Exit();
    if (output.live != nullptr) PrintRejected(*output.live, run);
    return run;
}

Json ToJson(const std::string &directory, const ScanOptions &options, const ScanRun &run) {
    Json document = {{"format", kJsonFormat}, {"command", "scan"}};
    PutText(document, "directory", directory);
    document["read_only"] = options.read_only;
    document["counts"] = {{"registered", run.plugins.size()}, {"rejected", run.rejected.size()}};
    document["messages"] = Json::array();
    for (const auto &message : run.messages) document["messages"].push_back(ToJson(message));
    document["plugins"] = Json::array();
    for (const auto &plugin : run.plugins) document["plugins"].push_back(ToJson(plugin));
    document["rejected"] = Json::array();
    for (const auto &candidate : run.rejected) document["rejected"].push_back(ToJson(candidate));
    document["passed_over"] = Json::array();
    for (const auto &path : run.passed_over) {
        Json entry = Json::object();
        PutText(entry, "path", path);
        document["passed_over"].push_back(entry);
    }
    return document;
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
// output holds the document (or the names) alone.
ScanRun ScanForScripts(const std::string &directory, const ScanOptions &options) {
    std::FILE *out = TakeStandardOutput();
    if (out == nullptr) out = stdout;
    ScanRun run = Scan(directory, ScanOutput{nullptr, &options});
    if (options.json) {
        PrintJson(out, ToJson(directory, options, run));
    } else {
        for (const auto &plugin : run.plugins) std::fprintf(out, "%s\n", Visible(plugin.name).c_str());
    }
    std::fflush(out);
    return run;
}

ScanRun ScanForPeople(const std::string &directory, const ScanOptions &options) {
    Style style = Style::For(stdout);
    std::printf("Scanning %s\n", Visible(directory).c_str());
    return Scan(directory, ScanOutput{&style, &options});
}

}  // namespace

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

int RunScan(const ScanOptions &options) {
    std::string directory = ScanDirectory(options.directory, "scan");
    if (directory.empty()) return kExitUsage;
    bool for_scripts = options.json || options.names_only;
    ScanRun run = for_scripts ? ScanForScripts(directory, options) : ScanForPeople(directory, options);
    return options.strict && !run.rejected.empty() ? kExitRejected : kExitOk;
}

}  // namespace pimgr
