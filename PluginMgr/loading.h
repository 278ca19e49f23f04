// The load pipeline: from a plugin file's path to a registered, initialised
// plugin, or a rejection with its reasons reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "descriptor.h"

int LoadPluginFile(const char *path, intptr_t arg1, intptr_t arg2);
int CallPluginInit(PluginDescriptor *descriptor, intptr_t arg1, intptr_t arg2);
// Writes the settings-file name for path into name, which holds at least
// strlen(path) + 5 bytes: the path with everything from its last '.'
// replaced by ".ini", or ".ini" appended when it has no '.'.
void MakeSettingsFileName(const char *path, char *name);

// The settings-file name for a plugin's path, in a temporary buffer from the
// pool. Text() is nullptr for a null path or when the pool has no room.
class SettingsFileName {
public:
    explicit SettingsFileName(const char *path);
    ~SettingsFileName();
    SettingsFileName(const SettingsFileName &) = delete;
    SettingsFileName &operator=(const SettingsFileName &) = delete;

    const char *Text() const { return text_; }

private:
    // The room the name gets beyond the path's own length.
    static constexpr std::size_t kSettingsNameSlack = 8;
    char *text_ = nullptr;
};
