// pimgr's commands. Each returns the process's exit status: 0 done, 1 a
// plugin was rejected or crashed (or a project could not be written), 2 a
// usage error.
#ifndef PIMGR_COMMANDS_H
#define PIMGR_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

namespace pimgr {

constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;
constexpr int kExitUsage = 2;

struct ScanOptions {
    std::optional<std::string> directory;  // the bundled example tree when missing
    bool json = false;
    bool strict = false;  // what scan always does now; kept for the scripts that pass it
    bool read_only = false;
    bool names_only = false;
    bool verbose = false;
    bool quiet = false;  // problems and the summary only
    bool no_journal = false;
    bool no_probe = false;  // with a journal, new files are first tried in the probe helper unless this
    bool isolated = false;
    int timeout_seconds = 10;
    std::string sort = "load";  // load, name or path
};

// Where check and info load plugin code: in a child process of pimgr by
// default, with a time limit, so that a plugin cannot end or hold pimgr.
struct ChildOptions {
    bool in_process = false;  // in pimgr's own process instead, for a debugger
    bool isolated = false;    // in a child, files the user's quarantine keeps out included
    int timeout_seconds = 10;
};

struct CheckOptions {
    std::vector<std::string> files;
    bool json = false;
    ChildOptions child;
};

struct InfoOptions {
    std::string plugin;                    // a file, or a name or UUID to look for in directory
    std::optional<std::string> directory;  // the bundled example tree when missing
    bool json = false;
    ChildOptions child;
};

struct ListOptions {
    std::optional<std::string> directory;  // the bundled example tree when missing
    bool json = false;
};

struct QuarantineOptions {
    bool clear = false;
    std::optional<std::string> file;  // with clear: this file alone
};

struct NewOptions {
    std::string name;
    std::optional<std::string> directory;  // ./<name> when missing
    std::string vendor = "Unknown Vendor";
};

int RunScan(const ScanOptions &options);
int RunCheck(const CheckOptions &options);
int RunInfo(const InfoOptions &options);
int RunNew(const NewOptions &options);
int RunQuarantine(const QuarantineOptions &options);
int RunList(const ListOptions &options);

// "pimgr X.Y.Z", the library's version included when it differs.
std::string PimgrVersion();
// The hidden command that scan --isolated and check --isolated run in each
// child: "__child [--journal PATH] [--read-only] [--file] -- DIR|FILE".
constexpr char kChildCommand[] = "__child";

// The child's side: scans the directory (or loads the one file) and reports
// each event on standard output, one JSON object a line, as it happens.
// arguments are those after the command's name.
int RunChildCommand(const std::vector<std::string> &arguments);

// true when the file's name ends in ".dll", in any letter case: the name of
// plugin files on every platform.
bool EndsWithDll(const std::string &file);

// Where the example plugins that come with pimgr are: installed beside it, or
// built beside it in the build tree. Empty when neither is there.
std::string BundledExampleTree();

// The directory a command scans: the one given (without separators at its
// end) or the bundled example tree. Empty, after saying why on standard
// error, when there is none or it is no directory.
std::string ScanDirectory(const std::optional<std::string> &given, const char *command);

}  // namespace pimgr

#endif
