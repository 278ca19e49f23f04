// The peer: the loader a user would write with Boost.DLL and Boost.Filesystem.
// A recursive directory iterator, a shared_library per ".dll" file, the
// symbols through get<>, the UUID texts in a set, init, and at the end exit
// and the libraries' own destructors.
//
//   zqbench_scan_boost <root> <expected plugin count>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/dll/shared_library.hpp>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "peak_memory.h"
#include "zqpluginmgr.h"

namespace {

// Held through unique_ptr, so its address stays the same while the vector grows; init and exit are
// both handed that address as their descriptor. The exit pointer leads into the library's code and
// is valid only while the library stays loaded.
struct Plugin {
    boost::dll::shared_library library;
    std::string vendor, name, uuid, version;
    PluginExitFunc exit = nullptr;
};

// The symbol names a pointer variable, so get<> yields that variable and its value is the text. A
// null pointer becomes an empty string.
std::string TextOf(const boost::dll::shared_library &library, const char *symbol) {
    const char *text = library.get<const char *>(symbol);
    return text != nullptr ? text : "";
}

bool IsPluginFile(const boost::filesystem::directory_entry &entry) {
    return boost::filesystem::is_regular_file(entry.status()) &&
           boost::iequals(entry.path().extension().string(), ".dll");
}

// Returns null for a file that is not taken; the local unique_ptr then unloads whatever was
// loaded.
std::unique_ptr<Plugin> LoadPlugin(const boost::filesystem::path &path, std::unordered_set<std::string> &uuids) {
    auto plugin = std::make_unique<Plugin>();
    boost::system::error_code error;
    plugin->library.load(path, error);
    if (error) return nullptr;
    // Checked up front because get<> throws when a symbol is missing.
    for (const char *symbol :
         {ZQP_SYMBOL_VENDOR, ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID, ZQP_SYMBOL_VERSION, ZQP_SYMBOL_INIT, ZQP_SYMBOL_EXIT}) {
        if (!plugin->library.has(symbol)) return nullptr;
    }
    plugin->vendor = TextOf(plugin->library, ZQP_SYMBOL_VENDOR);
    plugin->name = TextOf(plugin->library, ZQP_SYMBOL_NAME);
    plugin->uuid = TextOf(plugin->library, ZQP_SYMBOL_UUID);
    plugin->version = TextOf(plugin->library, ZQP_SYMBOL_VERSION);
    // The first file with a UUID wins. The text stays in the set even if init then returns 0, so a
    // later file with the same UUID is still refused.
    if (!uuids.insert(plugin->uuid).second) return nullptr;
    auto &init = plugin->library.get<int(PluginDescriptor *, intptr_t, intptr_t)>(ZQP_SYMBOL_INIT);
    plugin->exit = &plugin->library.get<int(PluginDescriptor *)>(ZQP_SYMBOL_EXIT);
    if (init(reinterpret_cast<PluginDescriptor *>(plugin.get()), 0, 0) == 0) return nullptr;
    return plugin;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root> <expected count>\n", argv[0]);
        return 2;
    }
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::unordered_set<std::string> uuids;
    for (const auto &entry : boost::filesystem::recursive_directory_iterator(argv[1])) {
        if (!IsPluginFile(entry)) continue;
        if (auto plugin = LoadPlugin(entry.path(), uuids)) plugins.push_back(std::move(plugin));
    }
    int loaded = static_cast<int>(plugins.size());
    // Every exit runs before clear() unloads the first library.
    for (auto &plugin : plugins) plugin->exit(reinterpret_cast<PluginDescriptor *>(plugin.get()));
    plugins.clear();
    zqbench::PrintScanResult("boost", loaded);
    // The runner takes a nonzero status as a failed run and stops.
    return loaded == std::atoi(argv[2]) ? 0 : 1;
}
