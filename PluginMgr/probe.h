// The probe: a file the crash journal does not know is first mapped and
// bound in a helper process, which takes the blow if the file would have
// ended the host. One helper serves a whole scan; after a failure the next
// file gets a new one.
#pragma once

#include <cstddef>

// Whether a helper program is set that this process can start (or one runs).
bool ProbeHelperUsable();

enum class ProbeOutcome {
    kBound,       // the helper mapped it, bound the six names, found a valid UUID, unloaded it
    kSurvived,    // the helper refused or rejected it, unharmed
    kNotAPlugin,  // the helper found none of the names: passed over
    kHarmful,     // it crashed, hung or ended the helper: detail says how
    kNotProbed,   // no helper could be started
};
ProbeOutcome ProbeFile(const char *path, char *detail, std::size_t capacity);
// Ends the helper of this scan, if one runs.
void EndProbeSession();
