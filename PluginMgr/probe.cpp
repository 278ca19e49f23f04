#include "probe.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "manager_state.h"
#include "messages.h"
#include "zqplatform/journalfile.h"
#include "zqplatform/probeprocess.h"
#include "zqpluginmgr.h"
#include "zqportable/probeprotocol.h"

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

// How the helper is named in messages: its path, or what stands for none.
const char *ShownHelper() {
    const char *path = HelperPath();
    return path[0] != '\0' ? path : "(none found beside the library)";
}

unsigned TimeoutMs() { return g_manager.probe.timeout_ms != 0 ? g_manager.probe.timeout_ms : kDefaultTimeoutMs; }

// Whether two paths are the same but for the separators ('/' and '\\', the
// latter a separator on Windows): what the system makes absolute is the
// path as given, in its own separators.
bool SameBarSeparators(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        bool separators = (*a == '/' || *a == '\\') && (*b == '/' || *b == '\\');
        if (*a != *b && !separators) return false;
    }
    return *a == *b;
}

// Why the helper's path names no program this process can start; nullptr
// when it does.
const char *WhyNotRunnable(const char *path) {
    if (path[0] == '\0') return "no helper was installed with the library";
    if (zqplatform::IsRunnableProgram(path)) return nullptr;
    char absolute[zqplatform::kProbePathLimit + 1];
    if (!zqplatform::MakeAbsolutePath(path, absolute, sizeof absolute) || !SameBarSeparators(absolute, path))
        return "the path is not absolute";
    return "there is no program there";
}

// A helper that could not be started or did not greet is not started again
// in the same scan: every file of it is refused with the same reason, and the
// host hears it once.
void NoteUnusable(const char *why) {
    ReportError("Probe helper <%s> cannot be used: %s.", ShownHelper(), why);
    try {
        g_manager.probe.unusable = why;
    } catch (const std::bad_alloc &) {
        g_manager.probe.unusable = "out of memory";
    }
}

zqplatform::ProbeProcess *SessionProcess() {
    if (g_manager.probe.session != nullptr) return g_manager.probe.session->process;
    if (!g_manager.probe.unusable.empty()) return nullptr;
    if (const char *why = WhyNotRunnable(HelperPath())) {
        NoteUnusable(why);
        return nullptr;
    }
    // The greeting gets at least the default time: a short limit per file must
    // not turn a slow start on a loaded machine into a helper that is refused.
    unsigned greeting_ms = TimeoutMs() > kDefaultTimeoutMs ? TimeoutMs() : kDefaultTimeoutMs;
    char why[kMessageArea];
    zqplatform::ProbeProcess *process = zqplatform::StartProbeProcess(HelperPath(), greeting_ms, why, sizeof why);
    if (process == nullptr) {
        NoteUnusable(why);
        return nullptr;
    }
    g_manager.probe.session = new (std::nothrow) ProbeSession{process};
    if (g_manager.probe.session != nullptr) return process;
    zqplatform::StopProbeProcess(process);
    NoteUnusable("out of memory");
    return nullptr;
}

void StopSession() {
    if (g_manager.probe.session == nullptr) return;
    zqplatform::StopProbeProcess(g_manager.probe.session->process);
    delete g_manager.probe.session;
    g_manager.probe.session = nullptr;
}

void DescribeTimeLimit(char *detail, std::size_t capacity) {
    unsigned limit = TimeoutMs();
    if (limit % 1000 == 0) std::snprintf(detail, capacity, "did not finish within %u s in the probe", limit / 1000);
    else std::snprintf(detail, capacity, "did not finish within %u ms in the probe", limit);
}

// How the helper ended with the file; at its exit, the file's finalisers did it.
void DescribeEnd(const zqplatform::ProbeResult &result, char *detail, std::size_t capacity) {
    const char *when = result.at_exit ? " at its exit" : "";
    switch (result.end) {
    case zqplatform::ProbeEnd::kSignal:
        std::snprintf(detail, capacity, "crashed in the probe%s: signal %d", when, result.code);
        break;
    case zqplatform::ProbeEnd::kException:
        std::snprintf(detail, capacity, "crashed in the probe%s: exception 0x%08X", when,
                      static_cast<unsigned>(result.code));
        break;
    case zqplatform::ProbeEnd::kExited:
        std::snprintf(detail, capacity, "ended the probe%s with exit status %d", when, result.code);
        break;
    case zqplatform::ProbeEnd::kTimedOut: DescribeTimeLimit(detail, capacity); break;
    default: std::snprintf(detail, capacity, "answered the probe out of turn"); break;
    }
}

// What the helper said on its standard error goes after the end it tells of.
void Describe(const zqplatform::ProbeResult &result, char *detail, std::size_t capacity) {
    DescribeEnd(result, detail, capacity);
    std::size_t used = std::strlen(detail);
    if (result.said[0] != '\0' && used < capacity)
        std::snprintf(detail + used, capacity - used, "; it said: %s", result.said);
}

ProbeOutcome FromVerdict(const zqplatform::ProbeResult &result, char *detail, std::size_t capacity) {
    switch (result.verdict) {
    case zqplatform::kProbeNotAPlugin: return ProbeOutcome::kNotAPlugin;
    case zqplatform::kProbeBound: return ProbeOutcome::kBound;
    case zqplatform::kProbeRefused:
        if (result.text[0] == '\0') std::snprintf(detail, capacity, "refused by the loader");
        else zqplatform::UnescapeProbeText(result.text, detail, capacity);
        return ProbeOutcome::kRefused;
    case zqplatform::kProbeNotProbed: {
        char why[zqplatform::kProbeTextLimit + 1];
        zqplatform::UnescapeProbeText(result.text, why, sizeof why);
        std::snprintf(detail, capacity, "not probed: %s", why);
        return ProbeOutcome::kNotProbed;
    }
    default: return ProbeOutcome::kSurvived;
    }
}

}  // namespace

// The helper is given the absolute path: it shares the host's directory only
// at its start.
ProbeOutcome ProbeFile(const char *path, bool checked, char *detail, std::size_t capacity) {
    char absolute[zqplatform::kProbePathLimit + 1];
    if (path == nullptr || !zqplatform::MakeAbsolutePath(path, absolute, sizeof absolute)) {
        std::snprintf(detail, capacity, "not probed: its absolute path is too long");
        return ProbeOutcome::kNotProbed;
    }
    zqplatform::ProbeProcess *process = SessionProcess();
    if (process == nullptr) {
        std::snprintf(detail, capacity, "not probed: probe helper <%s> cannot be used: %s", ShownHelper(),
                      g_manager.probe.unusable.c_str());
        return ProbeOutcome::kNotProbed;
    }
    auto *result = new (std::nothrow) zqplatform::ProbeResult;
    if (result == nullptr) {
        std::snprintf(detail, capacity, "not probed: out of memory");
        return ProbeOutcome::kNotProbed;
    }
    zqplatform::ProbeWithProcess(process, absolute, checked, TimeoutMs(), result);
    if (result->ended) StopSession();
    ProbeOutcome outcome = ProbeOutcome::kHarmful;
    if (result->end == zqplatform::ProbeEnd::kAnswered) outcome = FromVerdict(*result, detail, capacity);
    else Describe(*result, detail, capacity);
    delete result;
    return outcome;
}

void EndProbeSession() {
    StopSession();
    g_manager.probe.unusable.clear();
}

// The host hears why the helper is not used, or which one is.
bool ProbeHelperUsable() {
    if (g_manager.probe.session != nullptr) return true;
    const char *why = WhyNotRunnable(HelperPath());
    if (why != nullptr) ReportError("Probe helper <%s> cannot be used: %s.", ShownHelper(), why);
    return why == nullptr;
}

void AnnounceProbeHelper() { ReportNotice("Probe helper <%s> in use.", HelperPath()); }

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
    if (!ProbeHelperUsable()) return 0;
    AnnounceProbeHelper();
    return 1;
}
