#include "uuid_index.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "manager_state.h"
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

}  // namespace

struct UuidTable {
    Index entries;
};

namespace {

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

// The table, or nullptr before the first plugin with a UUID text.
Index *Table() {
    UuidTable *table = g_manager.uuid_index.table;
    return table != nullptr ? &table->entries : nullptr;
}

void Lose() {
    UuidIndexClear();
    g_manager.uuid_index.lost = true;
}

}  // namespace

void UuidIndexAdd(PluginDescriptor *descriptor) {
    Key key;
    if (g_manager.uuid_index.lost || !KeyOf(descriptor->uuid, &key)) return;
    try {
        UuidTable *&table = g_manager.uuid_index.table;
        if (table == nullptr) table = new (PoolAllocator<UuidTable>().allocate(1)) UuidTable();
        auto inserted = table->entries.try_emplace(key, Entry{0, descriptor});
        ++inserted.first->second.count;
    } catch (const std::bad_alloc &) {
        Lose();
    }
}

// A twin's text stays as the key when the first of them leaves.
void UuidIndexRemove(PluginDescriptor *descriptor) {
    Index *index = Table();
    Key key;
    if (index == nullptr || !KeyOf(descriptor->uuid, &key)) return;
    auto found = index->find(key);
    if (found == index->end()) return;
    if (--found->second.count == 0) {
        index->erase(found);
        return;
    }
    if (found->second.first != descriptor) return;
    PluginDescriptor *next = EarliestOther(key, descriptor);
    int count = found->second.count;
    index->erase(found);
    if (next == nullptr) return;
    Key next_key;
    KeyOf(next->uuid, &next_key);
    try {
        index->try_emplace(next_key, Entry{count, next});
    } catch (const std::bad_alloc &) {
        Lose();
    }
}

void UuidIndexClear() {
    UuidTable *&table = g_manager.uuid_index.table;
    if (table != nullptr) {
        table->~UuidTable();
        PoolAllocator<UuidTable>().deallocate(table, 1);
        table = nullptr;
    }
    g_manager.uuid_index.lost = false;
}

UuidLookup UuidIndexFind(const char *uuid, PluginDescriptor **found) {
    if (g_manager.uuid_index.lost) return UuidLookup::kUnknown;
    Index *index = Table();
    Key key;
    if (index == nullptr || !KeyOf(uuid, &key) || uuid[key.size()] != '\0') return UuidLookup::kAbsent;
    auto entry = index->find(key);
    if (entry == index->end()) return UuidLookup::kAbsent;
    *found = entry->second.first;
    return UuidLookup::kFound;
}
