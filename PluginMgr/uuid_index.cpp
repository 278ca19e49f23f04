#include "uuid_index.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "plugin_list.h"
#include "pool.h"

namespace {

// A UUID text takes part with at most its first 999 characters, as in the finds.
constexpr std::size_t kKeyLength = 999;

struct Entry {
    int count;
    PluginDescriptor *first;  // the earliest registered of them; the key views its text
};

using Key = std::string_view;
using Index =
    std::unordered_map<Key, Entry, std::hash<Key>, std::equal_to<Key>, PoolAllocator<std::pair<const Key, Entry>>>;

Index *g_index = nullptr;
bool g_index_lost = false;

bool KeyOf(const char *text, Key *key) {
    if (text == nullptr || text[0] == '\0') return false;
    *key = Key(text, strnlen(text, kKeyLength));
    return true;
}

// The earliest registered plugin other than leaving whose key is key.
PluginDescriptor *EarliestOther(Key key, PluginDescriptor *leaving) {
    for (int index = 0, count = PIMGR_CountPlugins(); index < count; ++index) {
        PluginDescriptor *plugin = ListedPlugin(index);
        Key other;
        if (plugin != leaving && KeyOf(plugin->uuid, &other) && other == key) return plugin;
    }
    return nullptr;
}

void Lose() {
    UuidIndexClear();
    g_index_lost = true;
}

}  // namespace

void UuidIndexAdd(PluginDescriptor *descriptor) {
    Key key;
    if (g_index_lost || !KeyOf(descriptor->uuid, &key)) return;
    try {
        if (g_index == nullptr) g_index = new (PoolAllocator<Index>().allocate(1)) Index();
        auto inserted = g_index->try_emplace(key, Entry{0, descriptor});
        ++inserted.first->second.count;
    } catch (const std::bad_alloc &) {
        Lose();
    }
}

// A twin's text stays as the key when the first of them leaves.
void UuidIndexRemove(PluginDescriptor *descriptor) {
    Key key;
    if (g_index == nullptr || !KeyOf(descriptor->uuid, &key)) return;
    auto found = g_index->find(key);
    if (found == g_index->end()) return;
    if (--found->second.count == 0) {
        g_index->erase(found);
        return;
    }
    if (found->second.first != descriptor) return;
    PluginDescriptor *next = EarliestOther(key, descriptor);
    int count = found->second.count;
    g_index->erase(found);
    if (next == nullptr) return;
    Key next_key;
    KeyOf(next->uuid, &next_key);
    try {
        g_index->try_emplace(next_key, Entry{count, next});
    } catch (const std::bad_alloc &) {
        Lose();
    }
}

void UuidIndexClear() {
    if (g_index != nullptr) {
        g_index->~Index();
        PoolAllocator<Index>().deallocate(g_index, 1);
        g_index = nullptr;
    }
    g_index_lost = false;
}

UuidLookup UuidIndexFind(const char *uuid, PluginDescriptor **found) {
    if (g_index_lost) return UuidLookup::kUnknown;
    Key key;
    if (g_index == nullptr || !KeyOf(uuid, &key) || uuid[key.size()] != '\0') return UuidLookup::kAbsent;
    auto entry = g_index->find(key);
    if (entry == g_index->end()) return UuidLookup::kAbsent;
    *found = entry->second.first;
    return UuidLookup::kFound;
}
