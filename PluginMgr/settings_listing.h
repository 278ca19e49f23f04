// What a scan's listing of one directory tells about the settings files in
// it. A scan lists each directory it loads from anyway; asking that listing
// whether "<name>.ini" exists spares one look at the file system for every
// plugin that has no settings file, which is most of them.
#pragma once

#include <string>
#include <unordered_set>

#include "pool.h"

enum class ListedPresence { kUnknown, kPresent, kAbsent };

class SettingsListing {
public:
    // Lists the entries of directory (as the scan names it) that match
    // "*.ini": files, directories and links alike, as the file system shows
    // them. A listing that fails answers kUnknown to everything.
    explicit SettingsListing(const char *directory);

    // For a settings-file path in the listed directory: whether the listing
    // saw it. kUnknown where the platform's rules for names could make it
    // differ from a look at the path: a name that differs from a listed one
    // only in letter case, or one that is not plain ASCII or could be a short
    // name (a '~'); those paths are looked at.
    ListedPresence PresenceOf(const char *settings_path) const;

private:
    using Names =
        std::unordered_set<std::string, std::hash<std::string>, std::equal_to<std::string>, PoolAllocator<std::string>>;
    Names exact_;
    Names folded_;  // the same names in ASCII lower case
    bool complete_ = false;
};

// While a scan loads one file of a directory it listed: the file's path and
// that directory's listing. Outside such a load (or for another path) no
// listing answers.
void SetScanListing(const char *plugin_path, const SettingsListing *listing);
const SettingsListing *ScanListingFor(const char *plugin_path);
