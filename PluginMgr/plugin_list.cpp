/*
 * Keeps the registered plugins in a pointer array, made at the first registration, with a UUID
 * index updated beside it. Positions used here count from list.first, so entries before that mark
 * are out of reach. Finds by name or module walk the list through PIMGR_EnumPlugins with a match
 * callback; a find by UUID asks the index first.
 */
#include "plugin_list.h"

#include <cstring>

#include "manager_state.h"
#include "pool.h"
#include "uuid_index.h"

namespace {

constexpr int kFindArea = 1000;

struct PluginSearchKey {
    const char *name;
    const char *uuid;
    void *module;
    PluginDescriptor *result;
};

// A descriptor's string takes part with at most its first 999 characters, as
// if copied into a 1000-character area; compared in place so that a search
// neither allocates nor fills a buffer per plugin. Empty strings never match.
bool MatchesText(const char *field, const char *wanted) {
    if (field == nullptr || wanted == nullptr || field[0] == '\0') return false;
    std::size_t length = strnlen(field, kFindArea - 1);
    // Reading one character past length is enough to tell a longer text: "abc" against "abcd"
    // gives 3 and 4, no match. A field of 1200 characters counts as 999, so only a wanted text of
    // exactly 999 can match it.
    return strnlen(wanted, length + 1) == length && std::memcmp(field, wanted, length) == 0;
}

// Follows the enumeration's convention: 0 ends the walk, 1 goes on. The first match in list order
// therefore wins.
int StopOnMatch(PluginSearchKey *key, PluginDescriptor *plugin, bool matched) {
    if (!matched) return 1;
    key->result = plugin;
    return 0;
}

int MatchName(PluginDescriptor *plugin, void *user) {
    auto *key = static_cast<PluginSearchKey *>(user);
    return StopOnMatch(key, plugin, MatchesText(plugin->name, key->name));
}

int MatchUUID(PluginDescriptor *plugin, void *user) {
    auto *key = static_cast<PluginSearchKey *>(user);
    return StopOnMatch(key, plugin, MatchesText(plugin->uuid, key->uuid));
}

int MatchModule(PluginDescriptor *plugin, void *user) {
    auto *key = static_cast<PluginSearchKey *>(user);
    // Without the null test, a search for a null module would match a plugin whose own handle is
    // null.
    bool matched = key->module != nullptr && PIMGR_GetModuleHandle(plugin) == key->module;
    return StopOnMatch(key, plugin, matched);
}

PluginDescriptor *FindPlugin(EnumPluginsFunc match, PluginSearchKey key) {
    PIMGR_EnumPlugins(match, &key);
    return key.result;
}

}  // namespace

void AppendToPluginList(PluginDescriptor *descriptor) {
    if (g_manager.list.plugins == nullptr) g_manager.list.plugins = PtrArrayNew(LibraryPool());
    // The index takes the plugin only once the array holds it, so it gets no entry for one that
    // failed to be listed.
    if (PtrArrayAppend(g_manager.list.plugins, descriptor)) UuidIndexAdd(descriptor);
}

void RemoveFromPluginList(PluginDescriptor *descriptor) {
    int count = PIMGR_CountPlugins();
    for (int index = 0; index < count; ++index) {
        if (ListedPlugin(index) == descriptor) {
            UuidIndexRemove(descriptor);
            // The array counts from its real start: with first at 2, listed position 1 is slot 3.
            PtrArrayRemove(g_manager.list.plugins, g_manager.list.first + index);
            return;
        }
    }
}

bool PluginListExists() { return g_manager.list.plugins != nullptr; }

PluginDescriptor *ListedPlugin(int index) {
    // A negative position could reach behind the mark: with first at 3, -1 would give slot 2, a
    // plugin already shut down.
    if (index < 0) return nullptr;
    return static_cast<PluginDescriptor *>(PtrArrayGet(g_manager.list.plugins, g_manager.list.first + index));
}

void DropFirstPlugin() {
    // Only the mark moves; the array and the UUID index are left as they are. The guard keeps the
    // count from going below 0.
    if (PIMGR_CountPlugins() > 0) ++g_manager.list.first;
}

void FreePluginList() {
    PtrArrayFree(g_manager.list.plugins);
    g_manager.list.plugins = nullptr;
    // The mark must go back with the array: left at 3, a new list of one plugin would count -2.
    g_manager.list.first = 0;
    UuidIndexClear();
    ++g_manager.list.generation;
}

extern "C" {

int PIMGR_CountPlugins(void) {
    return g_manager.list.plugins == nullptr ? 0 : PtrArrayLength(g_manager.list.plugins) - g_manager.list.first;
}

// The count is read once. A callback may unload plugins (PtrArrayGet then
// gives null for positions past the end) or shut the library down (the rest
// is skipped).
void PIMGR_EnumPlugins(EnumPluginsFunc func, void *user) {
    if (func == nullptr) return;
    int count = PIMGR_CountPlugins();
    unsigned generation = g_manager.list.generation;
    for (int index = 0; index < count && generation == g_manager.list.generation; ++index) {
        PluginDescriptor *entry = ListedPlugin(index);
        if (IsValidDescriptor(entry) && func(entry, user) == 0) return;
    }
}

PluginDescriptor *PIMGR_GetPluginByName(const char *name) {
    return FindPlugin(MatchName, PluginSearchKey{name, nullptr, nullptr, nullptr});
}

PluginDescriptor *PIMGR_GetPluginByUUID(const char *uuid) {
    PluginDescriptor *found = nullptr;
    switch (UuidIndexFind(uuid, &found)) {
    case UuidLookup::kFound: return found;
    case UuidLookup::kAbsent: return nullptr;
    // Only this answer leads to the walk below; kAbsent is final.
    case UuidLookup::kUnknown: break;
    }
    return FindPlugin(MatchUUID, PluginSearchKey{nullptr, uuid, nullptr, nullptr});
}

PluginDescriptor *PIMGR_GetPluginByHandle(void *module) {
    return FindPlugin(MatchModule, PluginSearchKey{nullptr, nullptr, module, nullptr});
}

}  // extern "C"
