// pimgr's crash journal: a file in pimgr's state directory through which the
// manager remembers the plugin a scan was loading when pimgr died, and keeps
// that file out of later scans until it changes (it is quarantined).
#ifndef PIMGR_JOURNAL_H
#define PIMGR_JOURNAL_H

#include <string>
#include <vector>

namespace pimgr {

// <state directory>/journal, its directories created for this user alone.
// Empty, after saying why on standard error, when there is no place for it.
std::string JournalPath(const char *command);

// Hands the journal at path to the manager for this process: false, after
// saying so on standard error, when it cannot be used (another running pimgr
// holds it, or the file is no journal); pimgr then goes on without one.
bool UseJournal(const std::string &path, const char *command);

// What a journal file says, read without changing it.
struct JournalContents {
    bool exists = false;
    std::vector<std::string> quarantined;  // paths as the loader was given them
    std::string in_progress;               // a step of a process that holds it, or ended during it
    std::string problem;                   // why a file that is there is no journal to read
};
JournalContents ReadJournal(const std::string &path);

// A directory of pimgr's own under the system's temporary directory, removed
// with everything in it when this goes: the journal of an isolated scan that
// keeps no journal of the user's.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    // Empty when none could be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace pimgr

#endif
