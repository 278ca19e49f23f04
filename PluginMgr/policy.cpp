#include "policy.h"

#include <cstring>

#include "journal.h"
#include "manager_state.h"
#include "messages.h"
#include "probe.h"
#include "zqplatform/filetrust.h"
#include "zqpluginmgr.h"
#include "zqruntime.h"

namespace {

constexpr std::size_t kPolicyPathArea = 4096;

// The file the policy opened for the load under way: the opener takes it
// instead of opening the path again, so that what was checked is what is
// loaded.
struct OpenedFile {
    int descriptor = -1;
    char path[kPolicyPathArea];      // as checked, in the loader's separator form
    char resolved[kPolicyPathArea];  // the same file: absolute, without links
    zqplatform::TrustedFile trusted;
};
OpenedFile g_opened;

}  // namespace

void PolicyReleaseFile() {
    zqplatform::CloseTrustedFile(g_opened.descriptor);
    g_opened.descriptor = -1;
}

// The separators are converted first, as the opener converts them: the path
// checked is the path loaded.
int PolicyAllows(const char *path, char *why, std::size_t capacity) {
    PolicyReleaseFile();
    if ((g_manager.policy & PIMGR_POLICY_TRUSTED_FILES) == 0 || path == nullptr) return 1;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof g_opened.path) {
        std::strncpy(why, "path too long", capacity);
        if (capacity > 0) why[capacity - 1] = '\0';
        return 0;
    }
    std::memcpy(g_opened.path, path, length + 1);
    FILE_FixSeparator(g_opened.path, 1);
    int descriptor =
        zqplatform::OpenTrustedFile(g_opened.path, g_opened.resolved, sizeof g_opened.resolved, why, capacity);
    if (descriptor < 0) return 0;
    g_opened.descriptor = descriptor;
    g_opened.trusted = {descriptor, g_opened.resolved};
    return 1;
}

const zqplatform::TrustedFile *PolicyOpenedFile(const char *path) {
    if (g_opened.descriptor < 0 || std::strcmp(path, g_opened.path) != 0) return nullptr;
    return &g_opened.trusted;
}

void SetPolicyScanRoot(const char *directory) { g_manager.scan_root = directory; }

bool PolicyProbesNewFiles() { return (g_manager.policy & PIMGR_POLICY_PROBE_NEW_FILES) != 0; }

// The probe needs a journal to know new files by, and a helper to run it.
// The host hears why a policy is not set, and which helper the probe uses.
extern "C" int PIMGR_SetLoadPolicy(unsigned flags) {
    if ((flags & ~(PIMGR_POLICY_TRUSTED_FILES | PIMGR_POLICY_PROBE_NEW_FILES)) != 0) {
        ReportError("Load policy 0x%X not set: unknown flags.", flags);
        return 0;
    }
    const char *no_trust = (flags & PIMGR_POLICY_TRUSTED_FILES) != 0 ? zqplatform::WhyNoTrustChecks() : nullptr;
    if (no_trust != nullptr) {
        ReportError("Load policy 0x%X not set: %s.", flags, no_trust);
        return 0;
    }
    bool probe = (flags & PIMGR_POLICY_PROBE_NEW_FILES) != 0;
    if (probe && !JournalInUse()) {
        ReportError("Load policy 0x%X not set: the probe needs a crash journal in use.", flags);
        return 0;
    }
    if (probe && !ProbeHelperUsable()) return 0;
    g_manager.policy = flags;
    if (probe) AnnounceProbeHelper();
    return 1;
}
