// zqprobe: the plugin manager's probe helper. Started by the library with
// one channel (probechannel.h), it takes paths there one at a time, maps and
// binds each as the host would (the pre-check, the loader, the six names,
// the identity strings, the UUID), unloads it, and answers with a verdict. A
// file that would have taken the host down takes this process down instead;
// the library sees how it ended. It never calls a plugin's zqpInit: the init
// arguments are the host's alone.
#include <cstdio>
#include <cstring>

#include "zqplatform/dynlib.h"
#include "zqplatform/probechannel.h"
#include "zqplatform/probeprotocol.h"
#include "zqplatform/uuidtext.h"
#include "zqplugin.h"

namespace {

const char *const kPluginNames[] = {ZQP_SYMBOL_VENDOR,  ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID,
                                    ZQP_SYMBOL_VERSION, ZQP_SYMBOL_INIT, ZQP_SYMBOL_EXIT};

// The request's head, a byte at a time up to its newline, so that nothing
// of the path is read with it. 0 at the end of the requests or at a head
// that is no head.
std::size_t ReadHead() {
    char head[zqplatform::kProbeHeadLimit];
    std::size_t length = 0;
    while (length < sizeof head) {
        if (!zqplatform::ReadProbeChannel(head + length, 1)) return 0;
        if (head[length++] == '\n') return zqplatform::ParseProbeHead(head, length);
    }
    return 0;
}

// Each identity string as the manager takes it: the variable and its text
// must lie in the plugin's own readable data, or the host names the symbol as
// missing and rejects the file, which is no reason to quarantine it.
bool ReadsIdentity(void *module, void *const data[4]) {
    for (int index = 0; index < 4; ++index) {
        if (!zqplatform::IsLibraryData(module, data[index], sizeof(const char *))) return false;
        const char *text = *static_cast<const char *const *>(data[index]);
        if (text != nullptr && !zqplatform::IsLibraryString(module, text)) return false;
    }
    return true;
}

char Probe(const char *path) {
    zqplatform::OpenFailure failure{};
    void *module = zqplatform::OpenLibrary(path, kPluginNames, 6, nullptr, &failure);
    if (module == nullptr) return failure.none_of_the_names ? zqplatform::kProbeNotAPlugin : zqplatform::kProbeRejected;
    void *found[6];
    int count = 0;
    for (int index = 0; index < 6; ++index) {
        found[index] = zqplatform::FindExport(module, kPluginNames[index]);
        if (found[index] != nullptr) ++count;
    }
    char verdict = zqplatform::kProbeRejected;
    if (count == 0) {
        verdict = zqplatform::kProbeNotAPlugin;
    } else if (count == 6 && ReadsIdentity(module, found)) {
        const char *uuid = *static_cast<const char *const *>(found[2]);
        if (uuid != nullptr && zqplatform::UuidFromString(uuid) == 0) verdict = zqplatform::kProbeBound;
    }
    zqplatform::CloseLibrary(module);  // a damaged fini array shows here
    return verdict;
}

int Serve() {
    char path[zqplatform::kProbePathLimit + 1];
    for (;;) {
        std::size_t length = ReadHead();
        if (length == 0) return 0;
        if (!zqplatform::ReadProbeChannel(path, length)) return 2;
        path[length] = '\0';
        if (std::memchr(path, '\0', length) != nullptr) return 2;
        char answer[2] = {Probe(path), '\n'};
        if (!zqplatform::WriteProbeChannel(answer, sizeof answer)) return 2;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], zqplatform::kProbeArgument) != 0) {
        std::fprintf(stderr, "zqprobe: the plugin manager's probe helper; the library starts it, not a person.\n");
        return 2;
    }
    if (!zqplatform::TakeProbeChannel(argc - 2, argv + 2)) return 2;
    return Serve();
}
