// Plugin settings: key/value pairs in sections named after the plugin, kept
// in the plugin's settings file and written back by PIMGR_Exit.
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "manager_state.h"
#include "messages.h"
#include "pool.h"
#include "settings_listing.h"
#include "zqplatform/fileprobe.h"
#include "zqportable/asciicase.h"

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

// A plugin's own sections, matched as TEXTIO_GetValue matches the section
// names PIMGR_GetKeyValue forms: blanks around the name asked for do not
// count, ASCII letter case does not either.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view WithoutLeadingBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view WithoutBlanks(std::string_view text) {
    text = WithoutLeadingBlanks(text);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t at = 0; at < a.size(); ++at) {
        if (zqplatform::AsciiLower(a[at]) != zqplatform::AsciiLower(b[at])) return false;
    }
    return true;
}

// The name alone, or "name.subsection" for any subsection.
bool IsPluginsSection(std::string_view section, std::string_view name) {
    if (EqualIgnoringAsciiCase(section, WithoutBlanks(name))) return true;
    std::string_view stem = WithoutLeadingBlanks(name);
    return section.size() > stem.size() && section[stem.size()] == '.' &&
           EqualIgnoringAsciiCase(section.substr(0, stem.size()), stem);
}

struct PluginEntries {
    const char *name;
    TEXTIO_EntryFunc func;
    void *user;
    int visited;
};

int VisitPluginsEntry(const char *section, const char *key, const char *value, void *user) {
    auto *entries = static_cast<PluginEntries *>(user);
    if (!IsPluginsSection(section, entries->name)) return 1;
    ++entries->visited;
    return entries->func(section, key, value, entries->user);
}

}  // namespace

SettingsFileName::SettingsFileName(const char *path) {
    if (path == nullptr) return;
    text_ = static_cast<char *>(PoolAllocZ(std::strlen(path) + kSettingsNameRoom));
    if (text_ != nullptr) MakeSettingsFileName(path, text_);
}

SettingsFileName::~SettingsFileName() { PoolFree(text_); }

namespace {

// A scan's listing of the plugin's directory answers for the file it is
// loading; where it cannot, the path is looked at.
bool NothingAtSettingsPath(const char *plugin_path, const char *settings_path) {
    const SettingsListing *listing = ScanListingFor(plugin_path);
    switch (listing != nullptr ? listing->PresenceOf(settings_path) : ListedPresence::kUnknown) {
    case ListedPresence::kPresent: return false;
    case ListedPresence::kAbsent: return true;
    default: return zqplatform::NothingAtPath(settings_path);
    }
}

}  // namespace

void AttachSettingsFile(PluginDescriptor *descriptor) {
    SettingsFileName name(descriptor->file_path);
    if (name.Text() == nullptr) return;
    if (NothingAtSettingsPath(descriptor->file_path, name.Text())) descriptor->settings_missing = 1;
    else descriptor->settings = TEXTIO_ReadFile(name.Text());
}

// A change that could not be written (the disk, or a settings file that is
// no longer the one read) would otherwise be lost without a word. A plugin
// whose file could not be read has no handle, and nothing to write.
void WriteBackSettings(const PluginDescriptor *descriptor) {
    if (!g_manager.settings_write_back) return;
    if (descriptor->settings == nullptr || TEXTIO_WriteFile(descriptor->settings, 0) != 0) return;
    SettingsFileName name(descriptor->file_path);
    ReportError("Could not write settings file <%s>.", name.Text() != nullptr ? name.Text() : "(unknown)");
}

extern "C" {

void PIMGR_SetSettingsWriteBack(int on) { g_manager.settings_write_back = on != 0; }

size_t PIMGR_GetSettingsFileName(const char *plugin_path, char *buffer, size_t size) {
    if (plugin_path == nullptr) return 0;
    try {
        std::string name(std::strlen(plugin_path) + kSettingsNameRoom, '\0');
        MakeSettingsFileName(plugin_path, &name[0]);
        name.resize(std::strlen(name.c_str()));
        if (buffer == nullptr || size <= name.size()) return name.size() + 1;
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        return name.size();
    } catch (...) {
        return 0;
    }
}

// Read through the settings library, as the plugin's own calls read it; the
// handle is freed unwritten.
int PIMGR_EnumPluginSettings(const char *settings_path, const char *plugin_name, TEXTIO_EntryFunc func, void *user) {
    if (settings_path == nullptr || plugin_name == nullptr || func == nullptr) return 0;
    SettingsFile file = TEXTIO_ReadFile(settings_path);
    PluginEntries entries{plugin_name, func, user, 0};
    TEXTIO_EnumEntries(file, nullptr, &VisitPluginsEntry, &entries);
    TEXTIO_FreeTextFile(file);
    return entries.visited;
}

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
