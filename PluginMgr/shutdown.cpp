// Unloading one plugin, and shutting every plugin down in load order.
#include "descriptor.h"
#include "observer.h"
#include "plugin_list.h"
#include "uuid_index.h"

namespace {

// Set while PIMGR_Exit runs: a zqpExit that calls PIMGR_Exit again must not
// shut the same plugin down twice.
bool g_exit_running = false;

void ShutDownPlugin(PluginDescriptor *descriptor) {
    descriptor->busy = 1;
    NotifyExit(PIMGR_EVENT_EXIT_START, descriptor);
    if (descriptor->exit != nullptr) descriptor->exit(descriptor);
    NotifyExit(PIMGR_EVENT_EXIT_END, descriptor);
    TEXTIO_WriteFile(descriptor->settings, 0);
    descriptor->busy = 0;
    UuidIndexRemove(descriptor);
    ReleasePlugin(descriptor);
}

}  // namespace

extern "C" {

// A plugin whose load or shutdown is running is left alone: its code is on
// the stack.
void PIMGR_UnloadPlugin(PluginDescriptor *plugin) {
    if (!IsValidDescriptor(plugin) || plugin->busy) return;
    RemoveFromPluginList(plugin);
    ReleasePlugin(plugin);
}

void PIMGR_Exit(void) {
    PtrArray *list = PluginList();
    if (list == nullptr || g_exit_running) return;
    g_exit_running = true;
    while (PtrArrayLength(list) != 0) {
        auto *first = static_cast<PluginDescriptor *>(PtrArrayGet(list, 0));
        if (first == nullptr) break;
        ShutDownPlugin(first);
        PtrArrayRemove(list, 0);
    }
    FreePluginList();
    g_exit_running = false;
}

// Kept for hosts written against older versions; they read no arguments.
void PIMGR_LoadAll(void) {}
void PIMGR_LoadPlugin(void) {}
void PIMGR_UnloadAll(void) {}

}  // extern "C"
