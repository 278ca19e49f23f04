// The ZQPROP_ exports. A plugin keeps a handful of properties at most, so a
// flat array searched from the front beats any hashing here.
#include <cstdint>
#include <new>
#include <vector>

#include "zqdatamgr.h"

namespace {

constexpr uint32_t kPropListTag = 0x50524F50;  // "PROP"

struct Property {
    intptr_t key;
    intptr_t value;
};

}  // namespace

struct PropList {
    uint32_t tag = kPropListTag;  // cleared on release, so a stale handle is refused
    std::vector<Property> properties;
};

namespace {

PropList *Live(PropertyList list) { return (list && list->tag == kPropListTag) ? list : nullptr; }

Property *FindProperty(PropList *list, intptr_t key) {
    for (Property &property : list->properties)
        if (property.key == key) return &property;
    return nullptr;
}

}  // namespace

PropertyList ZQPROP_PutProp(PropertyList list, intptr_t key, intptr_t value) {
    if (list && !Live(list)) return list;  // not ours to touch; hand it back as it came
    PropList *target = list ? list : new (std::nothrow) PropList;
    if (!target) return nullptr;
    if (Property *present = FindProperty(target, key)) {
        present->value = value;
        return target;
    }
    try {
        target->properties.push_back(Property{key, value});
    } catch (...) {
        if (!list) delete target;
        return list;  // out of memory: the list as it was, the value not stored
    }
    return target;
}

intptr_t ZQPROP_GetProp(PropertyList list, intptr_t key) {
    PropList *live = Live(list);
    Property *property = live ? FindProperty(live, key) : nullptr;
    return property ? property->value : 0;
}

int ZQPROP_DeleteProp(PropertyList list, intptr_t key) {
    PropList *live = Live(list);
    Property *property = live ? FindProperty(live, key) : nullptr;
    if (!property) return 0;
    *property = live->properties.back();  // order does not matter; the last one fills the gap
    live->properties.pop_back();
    return 1;
}

int ZQPROP_GetNumProps(PropertyList list) {
    PropList *live = Live(list);
    return live ? static_cast<int>(live->properties.size()) : 0;
}

void ZQPROP_FreeList(PropertyList list) {
    PropList *live = Live(list);
    if (!live) return;
    live->tag = 0;
    delete live;
}
