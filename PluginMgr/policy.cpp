#include "policy.h"

#include <cstring>

#include "journal.h"
#include "manager_state.h"
#include "probe.h"
#include "zqplatform/filetrust.h"
#include "zqpluginmgr.h"

namespace {

constexpr std::size_t kPolicyPathArea = 4096;

// Cuts path after its last separator but one: "/a/b/c" becomes "/a/b";
// false when nothing is left to cut.
bool ToParent(char *path) {
    char *last = std::strrchr(path, '/');
    if (last == nullptr) return false;
    if (last == path) {  // the root itself
        if (path[1] == '\0') return false;
        path[1] = '\0';
        return true;
    }
    *last = '\0';
    return true;
}

// Whether directory lies at or below root (root given without a trailing '/').
bool WithinRoot(const char *directory, const char *root, std::size_t root_length) {
    return std::strncmp(directory, root, root_length) == 0 &&
           (directory[root_length] == '\0' || directory[root_length] == '/' || root_length == 0);
}

// The file, then each directory from its own up to the scan root (only its
// own outside a scan).
int TrustedFileAndDirectories(const char *path, char *why, std::size_t capacity) {
    if (!zqplatform::IsTrustedPath(path, why, capacity)) return 0;
    char directory[kPolicyPathArea];
    if (std::strlen(path) >= sizeof directory) return 1;  // such a path never opens anyway
    std::strcpy(directory, path);
    if (!ToParent(directory)) return zqplatform::IsTrustedPath(".", why, capacity);
    const char *root = g_manager.scan_root;
    std::size_t root_length = root != nullptr ? std::strlen(root) : 0;
    while (root_length > 1 && root[root_length - 1] == '/') --root_length;
    do {
        if (!zqplatform::IsTrustedPath(directory, why, capacity)) return 0;
        if (root == nullptr || !WithinRoot(directory, root, root_length)) return 1;
        if (std::strlen(directory) <= root_length) return 1;  // the root itself was checked
    } while (ToParent(directory));
    return 1;
}

}  // namespace

int PolicyAllows(const char *path, char *why, std::size_t capacity) {
    if ((g_manager.policy & PIMGR_POLICY_TRUSTED_FILES) == 0 || path == nullptr) return 1;
    return TrustedFileAndDirectories(path, why, capacity);
}

void SetPolicyScanRoot(const char *directory) { g_manager.scan_root = directory; }

bool PolicyProbesNewFiles() { return (g_manager.policy & PIMGR_POLICY_PROBE_NEW_FILES) != 0; }

// The probe needs a journal to know new files by, and a helper to run it.
extern "C" int PIMGR_SetLoadPolicy(unsigned flags) {
    if ((flags & ~(PIMGR_POLICY_TRUSTED_FILES | PIMGR_POLICY_PROBE_NEW_FILES)) != 0) return 0;
    if ((flags & PIMGR_POLICY_TRUSTED_FILES) != 0 && zqplatform::WhyNoTrustChecks() != nullptr) return 0;
    if ((flags & PIMGR_POLICY_PROBE_NEW_FILES) != 0 && (!JournalInUse() || !ProbeHelperUsable())) return 0;
    g_manager.policy = flags;
    return 1;
}
