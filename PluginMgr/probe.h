// The probe: a file the crash journal does not know is first mapped and
// bound in a helper process, which takes the blow if the file would have
// ended the host. One helper serves a whole scan; after a failure the next
// file gets a new one.
#pragma once

#include <cstddef>

// Whether a helper program is set that this process can start (or one runs);
// the message reporter hears why not.
bool ProbeHelperUsable();
// Tells the message reporter which helper the probe uses.
void AnnounceProbeHelper();

enum class ProbeOutcome {
    kBound,       // the helper mapped it, bound the six names, found a valid UUID, unloaded it
    kSurvived,    // the helper mapped and unloaded it, unharmed, but rejected it
    kNotAPlugin,  // the helper found none of the names: passed over
    kRefused,     // refused unmapped, or by the system loader: detail is the reason
    kHarmful,     // it crashed, hung or ended the helper: detail says how
    kNotProbed,   // the helper could not be used, or could not test it: detail says why
};
// checked: this process's pre-check passed the file just now; the helper
// then maps it without reading its export table again.
ProbeOutcome ProbeFile(const char *path, bool checked, char *detail, std::size_t capacity);
// Ends the helper of this scan, if one runs, and forgets that one could not
// be used.
void EndProbeSession();
