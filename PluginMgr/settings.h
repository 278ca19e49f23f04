// Plugin settings: each plugin's settings file, found by its name, attached at
// load and written back at shutdown.
#pragma once

#include <cstddef>

#include "descriptor.h"
#include "settings_name.h"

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
    char *text_ = nullptr;
};

// At load: the handle is kept whatever it is; a missing or unreadable file
// does not reject the plugin. When nothing exists at the path, only that is
// noted: the plugin's first settings call makes the empty handle.
void AttachSettingsFile(PluginDescriptor *descriptor);

// At shutdown: writes the plugin's changed settings back, unless the host
// turned write-back off; a write that fails is reported.
void WriteBackSettings(const PluginDescriptor *descriptor);
