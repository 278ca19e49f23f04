#include "settings_listing.h"

#include <cstring>
#include <new>

#include "fileenum/fileenum.h"
#include "manager_state.h"
#include "zqplatform/dirsearch.h"
#include "zqportable/asciicase.h"

namespace {

std::string Folded(std::string name) {
    for (char &letter : name) letter = zqplatform::AsciiLower(letter);
    return name;
}

// Names a listing decides alone: plain ASCII, and no '~', which on some file
// systems marks a short alias of another, longer name.
bool DecidedByListing(const char *name) {
    for (const char *at = name; *at != '\0'; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x20 || byte >= 0x7F || byte == '~') return false;
    }
    return name[0] != '\0';
}

// Ends in ".ini", letter case aside, as a search for "*.ini" would select.
bool IsSettingsName(const char *name) {
    std::size_t length = std::strlen(name);
    return length >= 4 && zqplatform::StrNICmp(name + length - 4, ".ini", 4) == 0;
}

const char *LastComponent(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// Every entry is listed, not "*.ini" alone: a listing of nothing would not
// tell a directory without such entries from one that could not be read.
SettingsListing::SettingsListing(const char *directory) {
    FileInfo *entry = nullptr;
    FileEnumerator *entries = FENUM_OpenPattern(directory, "*", &entry);
    if (entries == nullptr) return;
    try {
        complete_ = true;
        do {
            char name[kFullPathArea];
            if (!FENUM_GetName(entry, name, sizeof name)) complete_ = false;
            else if (IsSettingsName(name) && exact_.insert(name).second) folded_.insert(Folded(name));
        } while (FENUM_Next(entries, &entry));
    } catch (const std::bad_alloc &) {
        complete_ = false;
    }
    FENUM_Close(entries);
}

ListedPresence SettingsListing::PresenceOf(const char *settings_path) const {
    if (!complete_ || settings_path == nullptr) return ListedPresence::kUnknown;
    const char *name = LastComponent(settings_path);
    if (!DecidedByListing(name)) return ListedPresence::kUnknown;
    try {
        if (exact_.count(name) != 0) return ListedPresence::kPresent;
        if (folded_.count(Folded(name)) != 0) return ListedPresence::kUnknown;
    } catch (const std::bad_alloc &) {
        return ListedPresence::kUnknown;
    }
    return ListedPresence::kAbsent;
}

void SetScanListing(const char *plugin_path, const SettingsListing *listing) {
    g_manager.scan_listing.path = plugin_path;
    g_manager.scan_listing.settings = listing;
}

const SettingsListing *ScanListingFor(const char *plugin_path) {
    const auto &current = g_manager.scan_listing;
    if (current.settings == nullptr || plugin_path == nullptr || current.path == nullptr) return nullptr;
    return std::strcmp(current.path, plugin_path) == 0 ? current.settings : nullptr;
}
