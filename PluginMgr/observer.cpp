/*
 * Builds an event record for each load or exit step and passes it synchronously to the one
 * observer held in g_manager; with none set, nothing is sent. A separate table turns outcome codes
 * into texts.
 */
#include "observer.h"

#include "descriptor.h"
#include "manager_state.h"

namespace {

void Notify(int kind, int outcome, const char *path, const char *detail, PluginDescriptor *plugin) {
    if (g_manager.observer == nullptr) return;
    // The event lives in this frame and borrows its strings, so the pointer given to the observer
    // is good only until the call returns.
    PIMGR_LoadEvent event = {static_cast<int>(sizeof(PIMGR_LoadEvent)), kind, outcome, path, detail, plugin};
    g_manager.observer(&event, g_manager.observer_user);
}

}  // namespace

void NotifyLoadStart(const char *path) { Notify(PIMGR_EVENT_LOAD_START, PIMGR_OUTCOME_NONE, path, nullptr, nullptr); }

void NotifyLoadEnd(const char *path, int outcome, const char *detail, PluginDescriptor *plugin) {
    Notify(PIMGR_EVENT_LOAD_END, outcome, path, detail, plugin);
}

// The path is read before Notify looks for an observer, so plugin must not be null even when
// nobody listens.
void NotifyExit(int kind, PluginDescriptor *plugin) {
    Notify(kind, PIMGR_OUTCOME_NONE, plugin->file_path, nullptr, plugin);
}

extern "C" void PIMGR_SetLoadObserver(PIMGR_LoadObserver observer, void *user) {
    g_manager.observer = observer;
    g_manager.observer_user = observer != nullptr ? user : nullptr;
}

// Indexed by the outcome code, which counts up from 0 without gaps.
extern "C" const char *PIMGR_GetOutcomeName(int outcome) {
    static const char *const kNames[] = {"none",        "loaded",      "not_a_plugin",      "open_failed",
                                         "incomplete",  "bad_uuid",    "duplicate_uuid",    "vetoed",
                                         "init_failed", "quarantined", "refused_by_policy", "no_memory"};
    // Checks the number of names only; their order has to be kept in step with the codes by hand.
    static_assert(sizeof kNames / sizeof kNames[0] == PIMGR_OUTCOME_NO_MEMORY + 1, "an outcome without a name");
    if (outcome < 0 || outcome > PIMGR_OUTCOME_NO_MEMORY) return nullptr;
    return kNames[outcome];
}
