// The crash journal's place, its quarantine as the manager lists it, and
// pimgr quarantine, which lists or clears the files it keeps out.
#include "journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "report.h"
#include "system.h"
#include "zqpluginmgr.hpp"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

std::string Counted(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

int TakeEntry(const char *path, const char *reason, void *user) {
    static_cast<std::vector<QuarantineEntry> *>(user)->push_back({path, reason});
    return 1;
}

void PrintQuarantine(const std::string &journal, const std::vector<QuarantineEntry> &entries) {
    std::string where = "crash journal " + Visible(journal);
    if (entries.empty()) {
        std::printf("No file is quarantined (%s).\n", where.c_str());
        return;
    }
    std::printf("%s quarantined (%s):\n", Counted(entries.size()).c_str(), where.c_str());
    for (const auto &entry : entries) {
        std::printf("  %s: %s\n", Visible(entry.path).c_str(), Visible(entry.reason).c_str());
    }
}

// The entries that name the file given, however it is spelt; a file gone
// since is matched by its absolute path alone.
std::vector<std::string> Clear(const std::string &file, const std::vector<QuarantineEntry> &entries) {
    std::vector<std::string> cleared;
    std::error_code error;
    std::string absolute = fs::absolute(fs::u8path(file), error).lexically_normal().u8string();
    for (const auto &entry : entries) {
        bool named = entry.path == file || entry.path == absolute || QuarantineEntryFor({entry}, file) != nullptr;
        if (named && PIMGR_ClearQuarantine(entry.path.c_str())) cleared.push_back(entry.path);
    }
    return cleared;
}

int ClearQuarantine(const QuarantineOptions &options) {
    std::vector<QuarantineEntry> before = ListQuarantine();
    std::vector<std::string> cleared;
    if (options.file) {
        cleared = Clear(*options.file, before);
    } else {
        for (const auto &entry : before) cleared.push_back(entry.path);
        PIMGR_ClearQuarantine(nullptr);
    }
    if (options.file && cleared.empty()) {
        std::fprintf(stderr, "pimgr quarantine: %s is not quarantined\n", Visible(*options.file).c_str());
        return kExitRejected;
    }
    if (cleared.empty()) std::printf("No file is quarantined.\n");
    for (const auto &path : cleared) std::printf("Cleared %s\n", Visible(path).c_str());
    return kExitOk;
}

// The manager's reason for refusing the journal; empty when it took it.
std::string TakeJournal(const std::string &path) {
    std::string why;
    zq::MessageSink sink([&](int, const std::string &text) { why = text; });
    if (PIMGR_SetCrashJournal(path.c_str()) != 0) return std::string();
    return why.empty() ? "Crash journal <" + path + "> not used." : why;
}

}  // namespace

std::string JournalPath(const char *command) {
    std::string directory = StateDirectory();
    if (directory.empty()) {
        std::fprintf(stderr, "pimgr %s: no place for the crash journal (HOME is not set)\n", command);
        return std::string();
    }
    std::string reason;
    if (!MakePrivateDirectories(directory, &reason)) {
        std::fprintf(stderr, "pimgr %s: no place for the crash journal: %s; going on without one\n", command,
                     Visible(reason).c_str());
        return std::string();
    }
    return (fs::u8path(directory) / "journal").u8string();
}

// The manager says why it refused the journal in a message of its own; that
// reason is the one pimgr gives.
bool UseJournal(const std::string &path, const char *command) {
    std::string why;
    bool used = false;
    {
        zq::MessageSink sink([&](int, const std::string &text) { why = text; });
        used = PIMGR_SetCrashJournal(path.c_str()) != 0;
    }
    if (used) return true;
    std::fprintf(stderr, "pimgr %s: %s Going on without a crash journal.\n", command,
                 Visible(why.empty() ? "Crash journal <" + path + "> not used." : why).c_str());
    return false;
}

namespace {

// The helper's path as pimgr shows every path: with '/' between names, also
// where the system's own separator is '\\'.
std::string ShownHelperPath(const std::string &path) { return std::filesystem::u8path(path).generic_u8string(); }

// "Probe helper <PATH> in use." and "Probe helper <PATH> cannot be used:
// REASON.", the library's words about the helper: true when text is one.
bool TakeProbeNotice(const std::string &text, ProbeState *state) {
    static const std::string kStart = "Probe helper <";
    static const std::string kInUse = "> in use.";
    static const std::string kUnusable = "> cannot be used: ";
    if (text.compare(0, kStart.size(), kStart) != 0 || text.back() != '.') return false;
    std::size_t end = text.rfind(kInUse);
    if (end != std::string::npos && end + kInUse.size() == text.size()) {
        state->helper = ShownHelperPath(text.substr(kStart.size(), end - kStart.size()));
        return true;
    }
    end = text.find(kUnusable, kStart.size());
    if (end == std::string::npos) return false;
    state->helper = ShownHelperPath(text.substr(kStart.size(), end - kStart.size()));
    std::size_t from = end + kUnusable.size();
    state->reason = text.substr(from, text.size() - 1 - from);
    return true;
}

}  // namespace

ProbeState UseProbe(const char *command) {
    const char *helper = std::getenv("PIMGR_PROBE_HELPER");
    if (helper != nullptr && helper[0] == '\0') helper = nullptr;
    ProbeState state;
    std::vector<std::string> said;
    {
        zq::MessageSink sink([&](int, const std::string &text) {
            if (!TakeProbeNotice(text, &state)) said.push_back(text);
        });
        state.on = PIMGR_SetProbeHelper(helper, 0) && PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES);
    }
    // A library that names no helper: the one asked for, if any.
    if (state.helper.empty() && helper != nullptr) state.helper = helper;
    if (state.on) {
        state.reason.clear();
        return state;
    }
    if (state.reason.empty()) state.reason = said.empty() ? "it cannot be started" : said.back();
    std::string which = state.helper.empty() ? "installed with the library" : state.helper;
    std::fprintf(stderr,
                 "pimgr %s: the probe helper %s cannot be used: %s; new files are loaded without a probe "
                 "(PIMGR_PROBE_HELPER names another helper; --no-probe turns the probe off)\n",
                 command, Visible(which).c_str(), Visible(state.reason).c_str());
    return state;
}

std::vector<QuarantineEntry> ListQuarantine() {
    std::vector<QuarantineEntry> entries;
    PIMGR_EnumQuarantine(&TakeEntry, &entries);
    return entries;
}

namespace {

// <state directory>/journal when that file exists; empty otherwise.
std::string ExistingUsersJournal() {
    std::string directory = StateDirectory();
    if (directory.empty()) return std::string();
    std::string journal = (fs::u8path(directory) / "journal").u8string();
    std::error_code error;
    return fs::is_regular_file(fs::u8path(journal), error) ? journal : std::string();
}

}  // namespace

bool HoldUsersJournal() {
    std::string journal = ExistingUsersJournal();
    return !journal.empty() && TakeJournal(journal).empty();
}

std::string FreeUsersJournal() {
    if (!HoldUsersJournal()) return std::string();
    PIMGR_SetCrashJournal(nullptr);
    return ExistingUsersJournal();
}

std::vector<QuarantineEntry> UsersQuarantine() {
    if (!HoldUsersJournal()) return {};
    std::vector<QuarantineEntry> entries = ListQuarantine();
    PIMGR_SetCrashJournal(nullptr);
    return entries;
}

const QuarantineEntry *QuarantineEntryFor(const std::vector<QuarantineEntry> &entries, const std::string &path) {
    for (const auto &entry : entries) {
        std::error_code error;
        if (fs::equivalent(fs::u8path(entry.path), fs::u8path(path), error) && !error) return &entry;
    }
    return nullptr;
}

// Taking the journal turns a step left unfinished by a pimgr that died into
// a quarantined file, and drops files that changed since, as a scan would.
int RunQuarantine(const QuarantineOptions &options) {
    std::string journal = JournalPath("quarantine");
    if (journal.empty()) return kExitRejected;
    std::string refused = TakeJournal(journal);
    if (!refused.empty()) {
        std::fprintf(stderr, "pimgr quarantine: %s Nothing is known of quarantined files.\n", Visible(refused).c_str());
        return kExitRejected;
    }
    int status = kExitOk;
    if (options.clear) status = ClearQuarantine(options);
    else PrintQuarantine(journal, ListQuarantine());
    PIMGR_SetCrashJournal(nullptr);
    return status;
}

}  // namespace pimgr
