// Published interfaces: a process-wide table of names to interface pointers.
#include <map>
#include <new>
#include <string>

#include "zqruntime.h"

namespace {

// One table, built on first use, maps names to borrowed interface pointers; registering replaces
// or withdraws an entry. Both entry points turn bad_alloc into 0, so it does not cross the C
// boundary.
std::map<std::string, void *> &Registry() {
    static std::map<std::string, void *> registry;
    return registry;
}

bool IsUsableName(const char *name) { return name != nullptr && name[0] != '\0'; }

}  // namespace

extern "C" {

int VI_RegisterInterface(const char *name, void *iface) {
    if (!IsUsableName(name)) return 0;
    try {
        // Withdrawing a name that is absent still returns 1.
        if (iface == nullptr) Registry().erase(name);
        else Registry()[name] = iface;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int VI_QueryInterface(const char *name, void **result) {
    if (!IsUsableName(name) || result == nullptr) return 0;
    try {
        // find builds a std::string from name, so even a query can throw bad_alloc.
        auto found = Registry().find(name);
        if (found == Registry().end()) return 0;
        *result = found->second;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // extern "C"
