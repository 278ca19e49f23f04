// Plugin settings: key/value pairs in sections named after the plugin, kept
// in the plugin's settings file and written back by PIMGR_Exit.
#include <cstdio>
#include <cstring>

#include "descriptor.h"
#include "loading.h"
#include "pool.h"
#include "zqplatform/fileprobe.h"

namespace {

// The plugin's section: its name alone, or "name.subsection". Owns the
// buffer it takes from the pool for the second form.
class SectionName {
public:
    SectionName(const char *name, const char *subsection) : text_(name) {
        if (name == nullptr || subsection == nullptr) return;
        std::size_t size = std::strlen(name) + std::strlen(subsection) + 2;
        buffer_ = static_cast<char *>(PoolAllocZ(size));
        text_ = buffer_;
        if (buffer_ != nullptr) std::snprintf(buffer_, size, "%s.%s", name, subsection);
    }
    ~SectionName() { PoolFree(buffer_); }
    SectionName(const SectionName &) = delete;
    SectionName &operator=(const SectionName &) = delete;

    // nullptr when the plugin has no name or the buffer could not be had.
    const char *Text() const { return text_; }

private:
    const char *text_;
    char *buffer_ = nullptr;
};

// The plugin's settings handle. A plugin whose file was missing at load gets
// its empty handle now, on its first settings call, as the load would have
// made it; nothing is read, since the plugin sees the file as it was at load.
// Should something have appeared at the path since, the plugin gets no handle
// (as for an unreadable file): reading it would show the plugin another file,
// and writing an empty handle's values would replace it.
SettingsFile SettingsFileOf(PluginDescriptor *plugin) {
    if (!plugin->settings_missing) return plugin->settings;
    SettingsFileName name(plugin->file_path);
    if (name.Text() == nullptr) return nullptr;  // no room now: the next call tries again
    plugin->settings_missing = 0;
    if (zqplatform::NothingAtPath(name.Text())) plugin->settings = TEXTIO_ReadFile(name.Text());
    return plugin->settings;
}

}  // namespace

extern "C" {

// A plugin without a name has no section to keep settings in: 0.
int PIMGR_GetKeyValue(PluginDescriptor *plugin, const char *subsection, const char *key, char *dest, int capacity,
                      const char *defaultValue) {
    if (!IsValidDescriptor(plugin)) return 0;
    SectionName section(plugin->name, subsection);
    if (section.Text() == nullptr) return 0;
    SettingsFile file = SettingsFileOf(plugin);
    int found = TEXTIO_GetValue(file, section.Text(), key, dest, capacity);
    if (found == 0 && defaultValue != nullptr) {
        TEXTIO_AddSection(file, section.Text());
        TEXTIO_AddKey(file, section.Text(), key, defaultValue);
        found = TEXTIO_GetValue(file, section.Text(), key, dest, capacity);
    }
    return found;
}

int PIMGR_SetKeyValue(PluginDescriptor *plugin, const char *subsection, const char *key, const char *value) {
    if (!IsValidDescriptor(plugin)) return 0;
    SectionName section(plugin->name, subsection);
    if (section.Text() == nullptr) return 0;
    SettingsFile file = SettingsFileOf(plugin);
    int stored = TEXTIO_SetValue(file, section.Text(), key, value);
    if (stored == 0) {
        TEXTIO_AddSection(file, section.Text());
        stored = TEXTIO_AddKey(file, section.Text(), key, value);
    }
    return stored;
}

}  // extern "C"
