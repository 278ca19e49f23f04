// Unloading one plugin, and shutting every plugin down in load order.
#include <cstring>

#include "descriptor.h"
#include "journal.h"
#include "manager_state.h"
#include "messages.h"
#include "observer.h"
#include "plugin_list.h"
#include "pool.h"
#include "settings.h"
#include "uuid_index.h"

namespace {

void ShutDownPlugin(PluginDescriptor *descriptor) {
    descriptor->busy = 1;
    NotifyExit(PIMGR_EVENT_EXIT_START, descriptor);
    JournalStepRecord step;
    JournalBeginExit(descriptor->file_path, &step);
    if (descriptor->exit != nullptr) descriptor->exit(descriptor);
    JournalEndStep(&step);
    NotifyExit(PIMGR_EVENT_EXIT_END, descriptor);
    WriteBackSettings(descriptor);
    descriptor->busy = 0;
    UuidIndexRemove(descriptor);
    // Whether the file stays mapped is asked by an address of its own, not
    // its path: the loader would open and read the file to compare it.
    const void *code = reinterpret_cast<const void *>(descriptor->exit);
    ReleasePlugin(descriptor);
    JournalNoteStillMapped(step, code);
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

// Marked as running throughout: a zqpExit that calls PIMGR_Exit again must
// not shut the same plugin down twice.
void PIMGR_Exit(void) {
    if (!PluginListExists() || g_manager.exit_running) return;
    g_manager.exit_running = true;
    while (PluginDescriptor *first = ListedPlugin(0)) {
        ShutDownPlugin(first);
        DropFirstPlugin();
    }
    FreePluginList();
    g_manager.exit_running = false;
    JournalHoldUntilExit();
}

// Kept for hosts written against older versions; they read no arguments.
void PIMGR_LoadAll(void) {}
void PIMGR_LoadPlugin(void) {}
void PIMGR_UnloadAll(void) {}

}  // extern "C"
