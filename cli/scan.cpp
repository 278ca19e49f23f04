// pimgr scan: the host's start-up path on a directory tree, then the table
// of what it registered, then the shutdown.
#include <filesystem>

#include "commands.h"
#include "report.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

struct ScanRun {
    std::vector<Message> messages;
    std::vector<PluginInfo> plugins;
    std::vector<std::string> rejected;
};

// Text mode prints each message the moment it arrives, so that what a plugin
// says lines up with the manager's messages around it.
ScanRun Scan(const std::string &directory, const Style *live) {
    ScanRun run;
    zq::MessageSink sink([&](int severity, const std::string &text) {
        Message message{severity, text};
        if (live != nullptr) std::printf("%s\n", FormatMessage(*live, message).c_str());
        if (!RejectedPath(message).empty()) run.rejected.push_back(RejectedPath(message));
        run.messages.push_back(std::move(message));
    });
    zq::init(directory);
    for (const auto &plugin : zq::plugins()) run.plugins.push_back(DescribePlugin(plugin));
    if (live != nullptr) {
        std::printf("\n%zu plugins registered, %zu rejected:\n", run.plugins.size(), run.rejected.size());
        PrintPluginTable(stdout, *live, run.plugins);
        std::printf("\nShutting down.\n");
    }
    PIMGR_Exit();
    return run;
}

Json ToJson(const std::string &directory, const ScanRun &run) {
    Json document = {{"command", "scan"}, {"directory", directory}};
    document["messages"] = Json::array();
    for (const auto &message : run.messages) document["messages"].push_back(ToJson(message));
    document["plugins"] = Json::array();
    for (const auto &plugin : run.plugins) document["plugins"].push_back(ToJson(plugin));
    document["rejected"] = run.rejected;
    return document;
}

// The path in the form the manager hands out: '/' between directories.
std::string ScanPath(const fs::path &directory) {
    std::string text = directory.generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool IsDirectory(const std::string &path) {
    std::error_code error;
    return fs::is_directory(fs::u8path(path), error);
}

// Whatever a plugin prints itself goes to standard error, so that standard
// output holds the document alone.
ScanRun ScanForScripts(const std::string &directory) {
    std::FILE *out = TakeStandardOutput();
    ScanRun run = Scan(directory, nullptr);
    PrintJson(out != nullptr ? out : stdout, ToJson(directory, run));
    return run;
}

ScanRun ScanForPeople(const std::string &directory) {
    Style style = Style::For(stdout);
    std::printf("Scanning %s\n", Visible(directory).c_str());
    return Scan(directory, &style);
}

}  // namespace

std::string BundledExampleTree() {
    std::string self = ExecutablePath();
    if (self.empty()) return std::string();
    fs::path bin = fs::u8path(self).parent_path();
    for (const char *relative : {PIMGR_INSTALLED_EXAMPLES, PIMGR_BUILT_EXAMPLES}) {
        fs::path tree = (bin / fs::u8path(relative)).lexically_normal();
        if (IsDirectory(tree.u8string())) return ScanPath(tree);
    }
    return std::string();
}

int RunScan(const ScanOptions &options) {
    std::string directory = options.directory ? *options.directory : BundledExampleTree();
    if (directory.empty()) {
        std::fprintf(stderr, "pimgr scan: no example plugins found beside pimgr; name a directory to scan\n");
        return kExitUsage;
    }
    if (!IsDirectory(directory)) {
        std::fprintf(stderr, "pimgr scan: not a directory: %s\n", Visible(directory).c_str());
        return kExitUsage;
    }
    ScanRun run = options.json ? ScanForScripts(directory) : ScanForPeople(directory);
    return options.strict && !run.rejected.empty() ? kExitRejected : kExitOk;
}

}  // namespace pimgr
