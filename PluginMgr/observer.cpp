#include "observer.h"

#include "descriptor.h"

namespace {

PIMGR_LoadObserver g_observer = nullptr;
void *g_observer_user = nullptr;

void Notify(int kind, int outcome, const char *path, const char *detail, PluginDescriptor *plugin) {
    if (g_observer == nullptr) return;
    PIMGR_LoadEvent event = {static_cast<int>(sizeof(PIMGR_LoadEvent)), kind, outcome, path, detail, plugin};
    g_observer(&event, g_observer_user);
}

}  // namespace

void NotifyLoadStart(const char *path) { Notify(PIMGR_EVENT_LOAD_START, PIMGR_OUTCOME_NONE, path, nullptr, nullptr); }

void NotifyLoadEnd(const char *path, int outcome, const char *detail, PluginDescriptor *plugin) {
    Notify(PIMGR_EVENT_LOAD_END, outcome, path, detail, plugin);
}

void NotifyExit(int kind, PluginDescriptor *plugin) {
    Notify(kind, PIMGR_OUTCOME_NONE, plugin->file_path, nullptr, plugin);
}

extern "C" void PIMGR_SetLoadObserver(PIMGR_LoadObserver observer, void *user) {
    g_observer = observer;
    g_observer_user = observer != nullptr ? user : nullptr;
}
