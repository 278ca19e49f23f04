#include "loading.h"

#include <cstring>

#include "binding.h"
#include "messages.h"
#include "plugin_list.h"
#include "pool.h"

namespace {

ValidationFunc g_validation = nullptr;

// The room the settings-file name gets beyond the path's own length.
constexpr std::size_t kSettingsNameSlack = 8;

const char *PathForMessages(const char *path) { return path != nullptr ? path : "(null)"; }

// Formats stay literal so that no path can ever act as a format.
void ReportMissingItems(const PluginDescriptor *descriptor, const char *path) {
    const char *const strings[][2] = {
        {descriptor->vendor, ZQP_SYMBOL_VENDOR},
        {descriptor->name, ZQP_SYMBOL_NAME},
        {descriptor->uuid, ZQP_SYMBOL_UUID},
        {descriptor->version, ZQP_SYMBOL_VERSION},
    };
    for (const auto &entry : strings) {
        if (entry[0] == nullptr) ReportError("Missing or invalid symbol <%s> in plugin <%s>.", entry[1], path);
    }
    if (descriptor->init == nullptr) ReportError("Missing function <%s> in plugin <%s>.", ZQP_SYMBOL_INIT, path);
    if (descriptor->exit == nullptr) ReportError("Missing function <%s> in plugin <%s>.", ZQP_SYMBOL_EXIT, path);
}

// Step 2: binding. Reports the reasons; a library that is no plugin at all
// passes silently.
bool BindStep(PluginDescriptor *descriptor, const char *path, bool *announce) {
    switch (BindPlugin(descriptor)) {
    case BIND_OK: return true;
    case BIND_OPEN_FAILED: ReportError("Could not open plugin <%s>.", path); break;
    case BIND_INCOMPLETE: ReportMissingItems(descriptor, path); break;
    case BIND_BAD_UUID: ReportError("Invalid UUID in plugin <%s>.", path); break;
    case BIND_NOT_A_PLUGIN: *announce = false; break;
    default: break;
    }
    return false;
}

// Step 3: the first plugin with a UUID text stays registered.
bool DuplicateCheckStep(PluginDescriptor *descriptor) {
    if (PIMGR_GetPluginByUUID(descriptor->uuid) == nullptr) return true;
    ReportError("Plugin already loaded with this UUID.");
    return false;
}

bool ValidationStep(PluginDescriptor *descriptor) { return g_validation == nullptr || g_validation(descriptor) != 0; }

// Step 5: the handle is kept whatever it is; a missing or unreadable file
// does not reject the plugin.
void AttachSettingsFile(PluginDescriptor *descriptor) {
    const char *path = descriptor->file_path;
    if (path == nullptr) return;
    auto *name = static_cast<char *>(PoolAllocZ(std::strlen(path) + kSettingsNameSlack));
    if (name == nullptr) return;
    MakeSettingsFileName(path, name);
    descriptor->settings = TEXTIO_ReadFile(name);
    PoolFree(name);
}

bool InitStep(PluginDescriptor *descriptor, const char *path, intptr_t arg1, intptr_t arg2) {
    if (CallPluginInit(descriptor, arg1, arg2) != 0) return true;
    ReportError("Plugin <%s> initialization function failed.", path);
    return false;
}

bool RunLoadSteps(PluginDescriptor *descriptor, const char *path, intptr_t arg1, intptr_t arg2, bool *announce) {
    if (!BindStep(descriptor, path, announce)) return false;
    if (!DuplicateCheckStep(descriptor)) return false;
    if (!ValidationStep(descriptor)) return false;
    AttachSettingsFile(descriptor);
    return InitStep(descriptor, path, arg1, arg2);
}

void Announce(bool accepted, const char *path) {
    if (accepted) ReportNotice("Plugin <%s> loaded.", path);
    else ReportError("Plugin <%s> not loaded.", path);
}

}  // namespace

void MakeSettingsFileName(const char *path, char *name) {
    std::size_t length = std::strlen(path);
    std::memcpy(name, path, length + 1);
    char *dot = std::strrchr(name, '.');
    std::strcpy(dot != nullptr ? dot : name + length, ".ini");
}

int CallPluginInit(PluginDescriptor *descriptor, intptr_t arg1, intptr_t arg2) {
    if (!IsValidDescriptor(descriptor) || descriptor->init == nullptr) return 0;
    return descriptor->init(descriptor, arg1, arg2);
}

// Every message names the path as the caller passed it. The descriptor is
// marked busy for the whole pipeline, so that a validation callback or the
// plugin's own init cannot unload it while its code runs.
int LoadPluginFile(const char *path, intptr_t arg1, intptr_t arg2) {
    const char *shown = PathForMessages(path);
    bool announce = true;
    bool accepted = false;
    PluginDescriptor *descriptor = CreateDescriptor(path);
    if (descriptor == nullptr) {
        ReportError("Could not allocate descriptor for plugin <%s>.", shown);
    } else {
        descriptor->busy = 1;
        accepted = RunLoadSteps(descriptor, shown, arg1, arg2, &announce);
        descriptor->busy = 0;
        if (accepted) AppendToPluginList(descriptor);
        else ReleasePlugin(descriptor);
    }
    if (announce) Announce(accepted, shown);
    return accepted ? 1 : 0;
}

extern "C" {

int PIMGR_LoadByName(const char *path) { return LoadPluginFile(path, 0, 0); }

void PIMGR_RegisterValidationFunc(ValidationFunc func) { g_validation = func; }

}  // extern "C"
