// pimgr list: every plugin file below a directory with the identity read
// from its bytes (PIMGR_ReadFileIdentity), in scan order, and what a scan
// would decide on it before mapping it: a taken or invalid UUID, a file the
// crash journal keeps out, one built for another platform. No file is
// mapped and no code of it runs, here or in a helper.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "commands.h"
#include "file_identity.h"
#include "journal.h"
#include "report.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

// pimgr list's own outcome for a file this process cannot load; the rest
// are the manager's outcome names, and "candidate" for a file a scan would map.
constexpr char kCandidate[] = "candidate";
constexpr char kOtherPlatform[] = "other_platform";

struct Listed {
    std::string path;
    std::string outcome;
    std::optional<std::string> detail;
    FileIdentityInfo identity;
};

// Ends in ".dll", in any letter case.
bool EndsWithDllSuffix(const std::string &path) {
    if (path.size() < 4) return false;
    const char *suffix = path.c_str() + path.size() - 4;
    return suffix[0] == '.' && std::tolower(static_cast<unsigned char>(suffix[1])) == 'd' &&
           std::tolower(static_cast<unsigned char>(suffix[2])) == 'l' &&
           std::tolower(static_cast<unsigned char>(suffix[3])) == 'l';
}

// The scan's order: a directory's files in the platform's listing order,
// then its subdirectories, depth first. Links to directories are not followed.
void CollectPluginFiles(const fs::path &directory, std::vector<std::string> *files) {
    std::error_code error;
    std::vector<fs::path> below;
    for (fs::directory_iterator at(directory, error), end; !error && at != end; at.increment(error)) {
        const fs::directory_entry &entry = *at;
        std::error_code type_error;
        if (entry.is_directory(type_error) && !entry.is_symlink(type_error)) {
            below.push_back(entry.path());
            continue;
        }
        // The name's suffix is the path's: ".dll" holds no separator.
        std::string file = entry.path().generic_u8string();
        if (EndsWithDllSuffix(file)) files->push_back(std::move(file));
    }
    for (const fs::path &next : below) CollectPluginFiles(next, files);
}

// The UUID text form the manager accepts: 8-4-4-4-12 hexadecimal digits
// separated by '-', nothing before or after.
bool IsUuidText(const std::string &text) {
    if (text.size() != 36) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
        if (hyphen ? text[index] != '-' : !std::isxdigit(static_cast<unsigned char>(text[index]))) return false;
    }
    return true;
}

// Which fields the file leaves to the plugin's code, for the detail.
std::string UnfixedFields(const FileIdentityInfo &identity) {
    const std::pair<const char *, const FileIdentityField *> fields[] = {{ZQP_SYMBOL_VENDOR, &identity.vendor},
                                                                         {ZQP_SYMBOL_NAME, &identity.name},
                                                                         {ZQP_SYMBOL_UUID, &identity.uuid},
                                                                         {ZQP_SYMBOL_VERSION, &identity.version}};
    std::string text;
    for (const auto &[symbol, field] : fields) {
        if (field->known && field->text) continue;
        text += (text.empty() ? "" : ", ") + std::string(symbol) + (field->known ? " null" : " unknown");
    }
    return "identity set when mapped: " + text;
}

class Lister {
public:
    explicit Lister(std::vector<QuarantineEntry> quarantine) : quarantine_(std::move(quarantine)) {}

    Listed Judge(const std::string &path) {
        Listed file{path, kCandidate, std::nullopt, {}};
        if (const QuarantineEntry *entry = QuarantineEntryFor(quarantine_, path)) {
            file.outcome = OutcomeId(PIMGR_OUTCOME_QUARANTINED);
            file.detail = entry->reason;
        }
        file.identity = ReadIdentityOf(path);
        if (file.outcome == kCandidate) Decide(&file);
        return file;
    }

private:
    // As the manager decides before mapping; what it can only learn after
    // mapping (zqpInit, the host's choice) is left open.
    void Decide(Listed *file) {
        const FileIdentityInfo &identity = file->identity;
        if (!identity.read) {
            file->outcome = OutcomeId(PIMGR_OUTCOME_OPEN_FAILED);
            file->detail = "not a library of a format pimgr reads";
        } else if (!identity.loadable) {
            file->outcome = kOtherPlatform;
            file->detail = "built for " + BuiltFor(identity) + ": not loaded here";
        } else if (identity.exports == 0) {
            file->outcome = OutcomeId(PIMGR_OUTCOME_NOT_A_PLUGIN);
        } else if (identity.exports != 0x3f) {
            file->outcome = OutcomeId(PIMGR_OUTCOME_INCOMPLETE);
            file->detail = MissingExports(identity);
        } else if (!IdentityWhole(identity)) {
            file->detail = UnfixedFields(identity);
        } else {
            DecideOnUuid(file, *identity.uuid.text);
        }
    }

    void DecideOnUuid(Listed *file, const std::string &uuid) {
        if (!IsUuidText(uuid)) {
            file->outcome = OutcomeId(PIMGR_OUTCOME_BAD_UUID);
            file->detail = uuid;
            return;
        }
        auto taken = holders_.try_emplace(uuid, file->path);
        if (taken.second) return;
        file->outcome = OutcomeId(PIMGR_OUTCOME_DUPLICATE_UUID);
        file->detail = taken.first->second;
    }

    std::vector<QuarantineEntry> quarantine_;
    std::unordered_map<std::string, std::string> holders_;  // UUID text: the first file that registers it
};

std::string Said(const Listed &file) {
    if (file.outcome == kCandidate) return "candidate";
    if (file.outcome == kOtherPlatform) return *file.detail;
    Candidate as_loaded{file.path, OutcomeFromId(file.outcome), file.detail.value_or(""), "", {}, {}};
    return OutcomeFact(as_loaded);
}

// The listing leaves in blocks, not a write per line: nothing of a plugin
// runs here, so no line can be lost to a crash.
constexpr std::size_t kTextBlock = 1 << 16;

void AppendLine(const Style &style, const Listed &file, std::string *text) {
    AppendVisible(text, file.path);
    *text += ": ";
    *text += file.outcome == kCandidate ? style.Good(Said(file)) : style.Bad(Visible(Said(file)));
    if (file.identity.read && file.identity.exports != 0) {
        *text += " (";
        AppendVisible(text, IdentitySummary(file.identity));
        *text += ')';
    }
    if (file.outcome == kCandidate && file.detail) {
        *text += " (";
        AppendVisible(text, *file.detail);
        *text += ')';
    }
    *text += '\n';
}

void PrintText(const Style &style, const std::vector<Listed> &files) {
    std::map<std::string, std::size_t> counts;
    std::string text;
    text.reserve(kTextBlock + 4096);
    for (const Listed &file : files) {
        ++counts[file.outcome];
        AppendLine(style, file, &text);
        if (text.size() < kTextBlock) continue;
        std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
    }
    text += std::to_string(files.size()) + " files";
    for (const auto &[outcome, count] : counts) text += ", " + std::to_string(count) + " " + outcome;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Written as it goes, in the tree's order and layout: the counts in the order
// their outcomes first appear.
std::string ListingJson(const std::string &directory, const std::vector<Listed> &files) {
    JsonWriter json;
    json.BeginObject();
    json.Key("format");
    json.Number(kJsonFormat);
    json.Key("command");
    json.String("list");
    json.Text("directory", directory);
    json.Key("files");
    json.BeginArray();
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const Listed &file : files) {
        json.BeginObject();
        json.Text("path", file.path);
        json.Key("outcome");
        json.String(file.outcome);
        if (file.detail) {
            json.Text("detail", *file.detail);
        } else {
            json.Key("detail");
            json.Null();
        }
        json.Key("identity");
        WriteJson(&json, file.identity);
        json.EndObject();
        auto counted = std::find_if(counts.begin(), counts.end(),
                                    [&file](const auto &count) { return count.first == file.outcome; });
        if (counted == counts.end()) counts.emplace_back(file.outcome, 1);
        else ++counted->second;
    }
    json.EndArray();
    json.Key("counts");
    json.BeginObject();
    json.Key("files");
    json.Number(files.size());
    for (const auto &[outcome, count] : counts) {
        json.Key(outcome);
        json.Number(count);
    }
    json.EndObject();
    json.EndObject();
    return json.Written();
}

}  // namespace

int RunList(const ListOptions &options) {
    std::string directory = ScanDirectory(options.directory, "list");
    if (directory.empty()) return kExitUsage;
    std::vector<std::string> paths;
    CollectPluginFiles(fs::u8path(directory), &paths);
    Lister lister(UsersQuarantine());
    std::vector<Listed> files;
    files.reserve(paths.size());
    for (const std::string &path : paths) files.push_back(lister.Judge(path));
    if (options.json) PrintJsonText(stdout, ListingJson(directory, files));
    else PrintText(Style::For(stdout), files);
    return kExitOk;
}

}  // namespace pimgr
