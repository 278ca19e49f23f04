// Plugin properties: pointer-sized values under pointer-sized keys, kept in
// memory with the descriptor while the plugin is loaded.
#include "descriptor.h"

extern "C" {

int PIMGR_PutPluginProperty(PluginDescriptor *plugin, intptr_t key, intptr_t value) {
    if (!IsValidDescriptor(plugin)) return 0;
    plugin->properties = ZQPROP_PutProp(plugin->properties, key, value);
    return 1;
}

intptr_t PIMGR_GetPluginProperty(PluginDescriptor *plugin, intptr_t key) {
    if (!IsValidDescriptor(plugin)) return 0;
    return ZQPROP_GetProp(plugin->properties, key);
}

// A delete that empties the list frees it: a plugin without properties holds none.
void PIMGR_DeletePluginProperty(PluginDescriptor *plugin, intptr_t key) {
    if (!IsValidDescriptor(plugin) || plugin->properties == nullptr) return;
    ZQPROP_DeleteProp(plugin->properties, key);
    if (ZQPROP_GetNumProps(plugin->properties) == 0) {
        ZQPROP_FreeList(plugin->properties);
        plugin->properties = nullptr;
    }
}

}  // extern "C"
