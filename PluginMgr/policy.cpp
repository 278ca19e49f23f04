#include "policy.h"

#include <cstring>

#include "journal.h"
#include "manager_state.h"
#include "messages.h"
#include "probe.h"
#include "zqplatform/filetrust.h"
#include "zqpluginmgr.h"
#include "zqruntime.h"

void PolicyReleaseFile(PolicyFile *opened) {
    zqplatform::CloseTrustedFile(opened->trusted.file);
    opened->trusted = {zqplatform::kNoFile, nullptr};
}

// The separators are converted first, as the opener converts them: the path
// checked is the path loaded.
int PolicyAllows(const char *path, PolicyFile *opened, char *why, std::size_t capacity) {
    PolicyReleaseFile(opened);
    if ((g_manager.policy & PIMGR_POLICY_TRUSTED_FILES) == 0 || path == nullptr) return 1;
    const std::size_t length = std::strlen(path);
    char checked[kPolicyPathArea];
    if (length >= sizeof checked) {
        std::strncpy(why, "path too long", capacity);
        if (capacity > 0) why[capacity - 1] = '\0';
        return 0;
    }
    std::memcpy(checked, path, length + 1);
    FILE_FixSeparator(checked, 1);
    zqplatform::FileHandle file =
        zqplatform::OpenTrustedFile(checked, opened->resolved, sizeof opened->resolved, why, capacity);
    if (file == zqplatform::kNoFile) return 0;
    opened->trusted = {file, opened->resolved};
    return 1;
}

const zqplatform::TrustedFile *PolicyOpenedFile(const PolicyFile &opened) {
    return opened.trusted.file != zqplatform::kNoFile ? &opened.trusted : nullptr;
}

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
