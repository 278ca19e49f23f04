// The crash journal's place, its contents as pimgr reads them, and pimgr
// quarantine, which lists or clears the files it keeps out.
#include "journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "commands.h"
#include "report.h"
#include "system.h"
#include "zqplatform/journallayout.h"
#include "zqpluginmgr.hpp"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

std::string PathOf(const zqplatform::JournalRecord &record) { return std::string(record.path, record.path_length); }

// The file's bytes; false, with the system's reason, when it cannot be read.
bool ReadWhole(const std::string &path, std::string *text, std::string *reason) {
    errno = 0;
    std::ifstream file(fs::u8path(path), std::ios::binary);
    std::ostringstream read;
    if (file) read << file.rdbuf();
    if (!file.bad() && file.is_open()) {
        *text = read.str();
        return true;
    }
    *reason = errno != 0 ? std::strerror(errno) : "it could not be opened";
    return false;
}

std::string Counted(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

void PrintContents(const std::string &journal, const JournalContents &contents, bool held) {
    std::string where = "crash journal " + Visible(journal);
    if (contents.quarantined.empty()) {
        std::printf("No file is quarantined (%s).\n", where.c_str());
    } else {
        std::printf("%s quarantined (%s):\n", Counted(contents.quarantined.size()).c_str(), where.c_str());
        for (const auto &path : contents.quarantined) std::printf("  %s\n", Visible(path).c_str());
    }
    if (!held && !contents.in_progress.empty()) {
        std::printf("A running pimgr holds the journal; it is loading %s.\n", Visible(contents.in_progress).c_str());
    }
}

bool SameFile(const std::string &a, const std::string &b) {
    std::error_code error;
    return fs::equivalent(fs::u8path(a), fs::u8path(b), error) && !error;
}

// The file as given, or else every quarantined path that names the same file
// (the journal keeps the path the scan used, which may be spelt otherwise).
std::vector<std::string> Clear(const std::string &file, const JournalContents &contents) {
    std::vector<std::string> cleared;
    if (PIMGR_ClearQuarantine(file.c_str())) cleared.push_back(file);
    for (const auto &path : contents.quarantined) {
        if (path != file && SameFile(path, file) && PIMGR_ClearQuarantine(path.c_str())) cleared.push_back(path);
    }
    return cleared;
}

int ClearQuarantine(const QuarantineOptions &options, const JournalContents &before) {
    std::vector<std::string> cleared = options.file ? Clear(*options.file, before) : before.quarantined;
    if (!options.file) PIMGR_ClearQuarantine(nullptr);
    if (options.file && cleared.empty()) {
        std::fprintf(stderr, "pimgr quarantine: %s is not quarantined\n", Visible(*options.file).c_str());
        return kExitRejected;
    }
    if (cleared.empty()) std::printf("No file is quarantined.\n");
    for (const auto &path : cleared) std::printf("Cleared %s\n", Visible(path).c_str());
    return kExitOk;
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

// An empty file is a journal not written yet, as the manager takes it.
JournalContents ReadJournal(const std::string &path) {
    JournalContents contents;
    std::error_code error;
    fs::file_status status = fs::status(fs::u8path(path), error);
    if (!fs::exists(status)) return contents;
    contents.exists = true;
    std::string text, reason;
    if (!fs::is_regular_file(status)) contents.problem = "is no file";
    else if (!ReadWhole(path, &text, &reason)) contents.problem = "cannot be read: " + reason;
    else if (!text.empty() && !zqplatform::HoldsJournal(text.data(), text.size())) contents.problem = "is no journal";
    if (!contents.problem.empty() || text.empty()) return contents;
    zqplatform::JournalRecord record{};
    if (zqplatform::ReadUnfinishedStep(text.data(), &record)) contents.in_progress = PathOf(record);
    const char *at = text.data() + zqplatform::kJournalQuarantineAt;
    while (zqplatform::NextQuarantined(&at, text.data() + text.size(), &record)) {
        contents.quarantined.push_back(PathOf(record));
    }
    return contents;
}

TemporaryDirectory::TemporaryDirectory() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = base / ("pimgr-" + std::to_string(random()));
        if (!fs::create_directory(candidate, error) || error) continue;
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
        path_ = candidate.u8string();
        RemoveOnInterrupt(path_);
        return;
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code error;
    if (path_.empty()) return;
    ForgetOnInterrupt(path_);
    fs::remove_all(fs::u8path(path_), error);
}

// Setting the journal first turns a step left unfinished by a pimgr that died
// into a quarantined file, and drops files that changed since, as a scan would.
int RunQuarantine(const QuarantineOptions &options) {
    std::string journal = JournalPath("quarantine");
    if (journal.empty()) return kExitRejected;
    bool held = PIMGR_SetCrashJournal(journal.c_str()) != 0;
    // On Windows the holder's open shares the file with no other, not even
    // this process's own read: the journal is given up before it is read,
    // and taken again to clear.
    PIMGR_SetCrashJournal(nullptr);
    JournalContents contents = ReadJournal(journal);
    // A journal the manager took is one, whatever pimgr's own read of it gave.
    if (!held && !contents.problem.empty()) {
        std::fprintf(stderr, "pimgr quarantine: the crash journal %s %s; nothing is known of quarantined files\n",
                     Visible(journal).c_str(), Visible(contents.problem).c_str());
        return kExitRejected;
    }
    if (!options.clear) {
        PrintContents(journal, contents, held);
        return kExitOk;
    }
    if (!PIMGR_SetCrashJournal(journal.c_str()) && contents.exists) {
        std::fprintf(stderr, "pimgr quarantine: the crash journal %s is held by another running pimgr\n",
                     Visible(journal).c_str());
        return kExitRejected;
    }
    int status = ClearQuarantine(options, contents);
    PIMGR_SetCrashJournal(nullptr);
    return status;
}

}  // namespace pimgr
