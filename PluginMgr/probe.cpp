#include "probe.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "manager_state.h"
#include "zqplatform/journalfile.h"
#include "zqplatform/probeprocess.h"
#include "zqplatform/probeprotocol.h"
#include "zqpluginmgr.h"

struct ProbeSession {
    zqplatform::ProbeProcess *process;
};

namespace {

constexpr unsigned kDefaultTimeoutMs = 10000;

// The helper installed with the library, looked for once.
const char *InstalledHelper() {
    struct Found {
        char path[zqplatform::kProbePathLimit + 1];
        Found() {
            if (!zqplatform::DefaultProbeHelper(path, sizeof path)) path[0] = '\0';
        }
    };
    static const Found found;
    return found.path;
}

// The helper installed with the library unless the host named another.
const char *HelperPath() { return g_manager.probe.chosen ? g_manager.probe.helper.c_str() : InstalledHelper(); }

unsigned TimeoutMs() { return g_manager.probe.timeout_ms != 0 ? g_manager.probe.timeout_ms : kDefaultTimeoutMs; }

zqplatform::ProbeProcess *SessionProcess() {
    if (g_manager.probe.session != nullptr) return g_manager.probe.session->process;
    zqplatform::ProbeProcess *process = zqplatform::StartProbeProcess(HelperPath());
    if (process == nullptr) return nullptr;
    g_manager.probe.session = new (std::nothrow) ProbeSession{process};
    if (g_manager.probe.session != nullptr) return process;
    zqplatform::StopProbeProcess(process);
    return nullptr;
}

void DescribeTimeLimit(char *detail, std::size_t capacity) {
    unsigned limit = TimeoutMs();
    if (limit % 1000 == 0) std::snprintf(detail, capacity, "did not finish within %u s in the probe", limit / 1000);
    else std::snprintf(detail, capacity, "did not finish within %u ms in the probe", limit);
}

void Describe(const zqplatform::ProbeResult &result, char *detail, std::size_t capacity) {
    switch (result.end) {
    case zqplatform::ProbeEnd::kSignal:
        std::snprintf(detail, capacity, "crashed in the probe: signal %d", result.code);
        break;
    case zqplatform::ProbeEnd::kException:
        std::snprintf(detail, capacity, "crashed in the probe: exception 0x%08X", static_cast<unsigned>(result.code));
        break;
    case zqplatform::ProbeEnd::kExited:
        std::snprintf(detail, capacity, "ended the probe with exit status %d", result.code);
        break;
    case zqplatform::ProbeEnd::kTimedOut: DescribeTimeLimit(detail, capacity); break;
    default: std::snprintf(detail, capacity, "answered the probe out of turn"); break;
    }
}

}  // namespace

bool ProbeHelperUsable() { return g_manager.probe.session != nullptr || zqplatform::IsRunnableProgram(HelperPath()); }

// The helper is given the absolute path: it shares the host's directory only
// at its start.
ProbeOutcome ProbeFile(const char *path, char *detail, std::size_t capacity) {
    char absolute[zqplatform::kProbePathLimit + 1];
    if (path == nullptr || !zqplatform::MakeAbsolutePath(path, absolute, sizeof absolute))
        return ProbeOutcome::kNotProbed;
    zqplatform::ProbeProcess *process = SessionProcess();
    if (process == nullptr) return ProbeOutcome::kNotProbed;
    zqplatform::ProbeResult result = zqplatform::ProbeWithProcess(process, absolute, TimeoutMs());
    if (result.end == zqplatform::ProbeEnd::kAnswered)
        return result.verdict == zqplatform::kProbeNotAPlugin ? ProbeOutcome::kNotAPlugin
               : result.verdict == zqplatform::kProbeBound    ? ProbeOutcome::kBound
                                                              : ProbeOutcome::kSurvived;
    EndProbeSession();
    Describe(result, detail, capacity);
    return ProbeOutcome::kHarmful;
}

void EndProbeSession() {
    if (g_manager.probe.session == nullptr) return;
    zqplatform::StopProbeProcess(g_manager.probe.session->process);
    delete g_manager.probe.session;
    g_manager.probe.session = nullptr;
}

extern "C" int PIMGR_SetProbeHelper(const char *path, unsigned timeout_ms) {
    EndProbeSession();
    g_manager.probe.timeout_ms = timeout_ms;
    try {
        g_manager.probe.chosen = path != nullptr;
        g_manager.probe.helper = path != nullptr ? path : "";
    } catch (const std::bad_alloc &) {
        g_manager.probe.chosen = true;
        g_manager.probe.helper.clear();
    }
    return ProbeHelperUsable() ? 1 : 0;
}
