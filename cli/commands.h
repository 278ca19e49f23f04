// pimgr's commands. Each returns the process's exit status: 0 done, 1 a
// plugin was rejected (or a project could not be written), 2 a usage error.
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
    bool strict = false;
    bool read_only = false;
    bool names_only = false;
    std::string sort = "load";  // load, name or path
};

struct CheckOptions {
    std::vector<std::string> files;
    bool json = false;
    bool isolated = false;
    int timeout_seconds = 10;
};

struct InfoOptions {
    std::string plugin;                    // a file, or a name or UUID to look for in directory
    std::optional<std::string> directory;  // the bundled example tree when missing
    bool json = false;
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

// "pimgr X.Y.Z", the library's version included when it differs.
std::string PimgrVersion();
// The hidden command that check --isolated runs in each child.
constexpr char kLoadOneCommand[] = "__load-one";

// The child's side of check --isolated: loads one file and reports on
// standard output, one JSON object a line.
int RunLoadOne(const std::string &file);

// Where the example plugins that come with pimgr are: installed beside it, or
// built beside it in the build tree. Empty when neither is there.
std::string BundledExampleTree();

// The directory a command scans: the one given (without separators at its
// end) or the bundled example tree. Empty, after saying why on standard
// error, when there is none or it is no directory.
std::string ScanDirectory(const std::optional<std::string> &given, const char *command);

}  // namespace pimgr

#endif
