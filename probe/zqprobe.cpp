// zqprobe: the plugin manager's probe helper. Started by the library with
// one channel (probechannel.h), it takes paths there one at a time, maps and
// binds each as the host would (the pre-check, the loader, the six names,
// the identity strings, the UUID), unloads it, and answers with a verdict. A
// file that would have taken the host down takes this process down instead;
// the library sees how it ended. A file that stays mapped after its unload
// ends the helper with exit(), so that the finalisers the unload did not run
// run here too. It never calls a plugin's zqpInit: the init arguments are
// the host's alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqplatform/dynlib.h"
#include "zqplatform/probechannel.h"
#include "zqplatform/uuidtext.h"
#include "zqportable/pluginsymbols.h"
#include "zqportable/probeprotocol.h"

namespace {

// One request into path, read as its bytes arrive: mostly one read, since
// the library sends each request whole. The library waits for each answer
// before it sends again, so a byte beyond the request is no request. The
// path's length; 0 at the end of the requests or at a request that is none.
// *checked: the library read the file's export table itself just now.
std::size_t ReadRequest(char (&path)[zqplatform::kProbePathLimit + 1], bool *checked) {
    char request[zqplatform::kProbeHeadLimit + zqplatform::kProbePathLimit];
    std::size_t have = 0;
    std::size_t head = 0;  // the head's length, its newline included, once it is whole
    std::size_t length = 0;
    for (;;) {
        std::size_t got = zqplatform::ReadProbeChannelSome(request + have, sizeof request - have);
        if (got == 0) return 0;
        have += got;
        if (head == 0) {
            std::size_t searched = have < zqplatform::kProbeHeadLimit ? have : zqplatform::kProbeHeadLimit;
            const void *newline = std::memchr(request, '\n', searched);
            if (newline == nullptr) {
                if (have >= zqplatform::kProbeHeadLimit) return 0;
                continue;
            }
            head = static_cast<std::size_t>(static_cast<const char *>(newline) - request) + 1;
            length = zqplatform::ParseProbeHead(request, head, checked);
            if (length == 0) return 0;
        }
        if (have > head + length) return 0;
        if (have == head + length) {
            std::memcpy(path, request + head, length);
            path[length] = '\0';
            return length;
        }
    }
}

// Each identity string as the manager takes it: the variable and its text
// must lie in the plugin's own readable data, or the host names the symbol as
// missing and rejects the file, which is no reason to quarantine it. The
// UUID's text, when all four are sound.
bool ReadsIdentity(void *module, void *const data[], const char **uuid) {
    const char *texts[zqplatform::kIdentitySymbolCount] = {};
    for (int index = 0; index < zqplatform::kIdentitySymbolCount; ++index)
        if (!zqplatform::ReadIdentityString(module, data[index], &texts[index])) return false;
    *uuid = texts[2];
    return true;
}

// An address in the file's own image, to ask after its unload whether it
// stays mapped.
const void *FirstFound(void *const found[]) {
    for (int index = 0; index < zqplatform::kPluginSymbolCount; ++index)
        if (found[index] != nullptr) return found[index];
    return nullptr;
}

struct Verdict {
    char verdict;
    bool stays_mapped;
    char text[zqplatform::kProbeTextLimit + 1];
};

// A file the library checked is mapped as the library will map it then:
// its export table is not read a second time.
Verdict Probe(const char *path, bool checked) {
    using zqplatform::kPluginSymbolCount;
    using zqplatform::kPluginSymbols;
    Verdict result{zqplatform::kProbeRejected, false, ""};
    zqplatform::OpenFailure failure{};
    void *module = checked ? zqplatform::OpenKnownLibrary(path, &failure)
                           : zqplatform::OpenLibrary(path, kPluginSymbols, kPluginSymbolCount, nullptr, &failure);
    if (module == nullptr) {
        result.verdict = failure.none_of_the_names ? zqplatform::kProbeNotAPlugin : zqplatform::kProbeRefused;
        if (!failure.none_of_the_names)
            zqplatform::EscapeProbeText(failure.reason, std::strlen(failure.reason), result.text, sizeof result.text);
        return result;
    }
    void *found[kPluginSymbolCount];
    int count = 0;
    for (int index = 0; index < kPluginSymbolCount; ++index) {
        found[index] = zqplatform::FindExport(module, kPluginSymbols[index]);
        if (found[index] != nullptr) ++count;
    }
    char verdict = zqplatform::kProbeRejected;
    const char *uuid = nullptr;
    if (count == 0) {
        verdict = zqplatform::kProbeNotAPlugin;
    } else if (count == kPluginSymbolCount && ReadsIdentity(module, found, &uuid)) {
        if (uuid != nullptr && zqplatform::UuidFromString(uuid) == 0) verdict = zqplatform::kProbeBound;
    }
    const void *own = FirstFound(found);
    zqplatform::CloseLibrary(module);  // a damaged fini array shows here
    result.verdict = verdict;
    // Its finalisers did not run at the unload (it cannot be unloaded, or its
    // loader keeps it): they run when this process exits. A file with none of
    // the names found is no plugin to the host, which never maps it.
    result.stays_mapped = zqplatform::IsLibraryMapped(own);
    return result;
}

int Serve() {
    char path[zqplatform::kProbePathLimit + 1];
    for (;;) {
        bool checked = false;
        std::size_t length = ReadRequest(path, &checked);
        if (length == 0) return 0;
        if (std::memchr(path, '\0', length) != nullptr) return 2;
        Verdict verdict = Probe(path, checked);
        char answer[zqplatform::kProbeAnswerLimit];
        int written =
            std::snprintf(answer, sizeof answer, "%c%c%s\n", verdict.verdict,
                          verdict.stays_mapped ? zqplatform::kProbeEnding : zqplatform::kProbeServing, verdict.text);
        if (written <= 0 || !zqplatform::WriteProbeChannel(answer, static_cast<std::size_t>(written))) return 2;
        // exit, not a return: the finalisers of what stays mapped run now,
        // and the library sees how this process ends.
        if (verdict.stays_mapped) std::exit(0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], zqplatform::kProbeArgument) != 0) {
        std::fprintf(stderr, "zqprobe: the plugin manager's probe helper; the library starts it, not a person.\n");
        return 2;
    }
    if (!zqplatform::TakeProbeChannel(argc - 2, argv + 2)) return 2;
    // Before any file: the library uses no helper that does not greet it so.
    if (!zqplatform::WriteProbeChannel(zqplatform::kProbeGreeting, zqplatform::kProbeGreetingLength)) return 2;
    return Serve();
}
