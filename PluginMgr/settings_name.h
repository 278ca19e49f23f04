// The one rule that names a plugin's settings file: the plugin file's path
// with everything from its last '.' replaced by ".ini", or ".ini" appended
// when it has no '.'. Inline and free of the manager's state, so that pimgr
// shows the very name the manager reads and writes.
#pragma once

#include <cstddef>
#include <cstring>

// The bytes a settings-file name may take beyond strlen(path), its
// terminator included.
constexpr std::size_t kSettingsNameRoom = 5;

// Writes the name for path into name, which holds at least
// strlen(path) + kSettingsNameRoom bytes.
inline void MakeSettingsFileName(const char *path, char *name) {
    std::size_t length = std::strlen(path);
    std::memcpy(name, path, length + 1);
    char *dot = std::strrchr(name, '.');
    std::memcpy(dot != nullptr ? dot : name + length, ".ini", kSettingsNameRoom);
}
