// The exported identity accessors: each copies one of the descriptor's
// strings into the caller's buffer.
#include <cstring>

#include "binding.h"
#include "descriptor.h"

namespace {

// The member pointer picks the field, so the six string getters share one validity check and one
// copy rule. A null or empty field gives 0 just as a bad descriptor does, and the buffer then
// keeps what it held.
int CopyField(PluginDescriptor *plugin, char *PluginDescriptor::*field, char *buffer, int size) {
    if (!IsValidDescriptor(plugin)) return 0;
    return CopyOutString(plugin->*field, buffer, size);
}

}  // namespace

extern "C" {

int PIMGR_IsAPlugin(const void *pointer) { return IsValidDescriptor(pointer); }

int PIMGR_GetPluginName(PluginDescriptor *plugin, char *buffer, int size) {
    return CopyField(plugin, &PluginDescriptor::name, buffer, size);
}

int PIMGR_GetPluginUUID(PluginDescriptor *plugin, char *buffer, int size) {
    return CopyField(plugin, &PluginDescriptor::uuid, buffer, size);
}

int PIMGR_GetPluginVendor(PluginDescriptor *plugin, char *buffer, int size) {
    return CopyField(plugin, &PluginDescriptor::vendor, buffer, size);
}

int PIMGR_GetPluginVersion(PluginDescriptor *plugin, char *buffer, int size) {
    return CopyField(plugin, &PluginDescriptor::version, buffer, size);
}

int PIMGR_GetPluginFilename(PluginDescriptor *plugin, char *buffer, int size) {
    return CopyField(plugin, &PluginDescriptor::file_path, buffer, size);
}

int PIMGR_GetHelpFile(PluginDescriptor *plugin, char *buffer, int size) {
    return CopyField(plugin, &PluginDescriptor::help_file, buffer, size);
}

// Only '/' separates here: scanned paths always use it, and a cut copy is
// searched as it stands.
int PIMGR_GetPluginPath(PluginDescriptor *plugin, char *buffer, int size) {
    if (!IsValidDescriptor(plugin) || plugin->file_path == nullptr) return 0;
    // Example: with /opt/plugins/zip.so and a size of 10 the copy is /opt/plug, so the result is
    // /opt and not /opt/plugins.
    if (!CopyOutString(plugin->file_path, buffer, size)) return 0;
    char *last_separator = std::strrchr(buffer, '/');
    if (last_separator == nullptr) {
        // Without a separator the buffer holds a bare file name, which must not pass for a
        // directory.
        buffer[0] = '\0';
        return 0;
    }
    *last_separator = '\0';
    return 1;
}

int PIMGR_SetHelpFile(PluginDescriptor *plugin, const char *path) {
    // A null path is refused, so this export cannot reset the field to null. An empty path is
    // stored, and PIMGR_GetHelpFile then returns 0 for it.
    if (!IsValidDescriptor(plugin) || path == nullptr) return 0;
    SetOwnedString(&plugin->help_file, path);
    return 1;
}

void *PIMGR_GetModuleHandle(PluginDescriptor *plugin) {
    if (!IsValidDescriptor(plugin)) return nullptr;
    // The module still belongs to the descriptor's library handle; ReleaseBinding closes it, so
    // the caller must not use the pointer after that.
    return DLIB_GetModule(plugin->library);
}

}  // extern "C"
