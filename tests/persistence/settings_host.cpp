// A host for persistence tests, run as a process of its own:
//   settings_host PLUGIN [--unload] [--no-exit] [--nobody] [set SUB KEY VALUE]... [get SUB KEY]...
// SUB "-" stands for no subsection. Prints the result of each call. --nobody:
// tests run as root, where file permissions do not stop reads, so the host
// gives its privileges up first. --no-exit: the host ends without PIMGR_Exit,
// and the manager's library goes away with the process.
#include <cstdio>
#include <cstring>
#include <string>

#include "zqpluginmgr.h"
#include "zqtest_platform.h"

namespace {

const char *Subsection(const char *text) { return std::strcmp(text, "-") == 0 ? nullptr : text; }

int RunCommands(PluginDescriptor *plugin, int argc, char **argv, int first) {
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "set") == 0 && i + 3 < argc) {
            std::printf("set %s=%d\n", argv[i + 2],
                        PIMGR_SetKeyValue(plugin, Subsection(argv[i + 1]), argv[i + 2], argv[i + 3]));
            i += 3;
        } else if (std::strcmp(argv[i], "get") == 0 && i + 2 < argc) {
            char value[4096];
            int found = PIMGR_GetKeyValue(plugin, Subsection(argv[i + 1]), argv[i + 2], value, sizeof value, nullptr);
            std::printf("get %s=%s\n", argv[i + 2], found ? value : "<none>");
            i += 2;
        } else {
            std::fprintf(stderr, "unknown command %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    bool unload = false, exit = true;
    int first = 2;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
        if (std::strcmp(argv[first], "--unload") == 0) unload = true;
        if (std::strcmp(argv[first], "--no-exit") == 0) exit = false;
        if (std::strcmp(argv[first], "--nobody") == 0 && !zqtest::GiveUpPrivileges()) return 3;
    }
    if (PIMGR_LoadByName(argv[1]) != 1) return 4;
    PluginDescriptor *plugin = PIMGR_GetPluginByName("keeper");
    int status = RunCommands(plugin, argc, argv, first);
    std::fflush(stdout);
    if (unload) PIMGR_UnloadPlugin(plugin);
    if (exit) PIMGR_Exit();
    return status;
}
