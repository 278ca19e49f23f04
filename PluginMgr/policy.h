// The load policy, checked before a candidate is opened.
#pragma once

#include <cstddef>

#include "zqplatform/dynlib.h"

// 1 when the policy lets path be opened; 0 with why filled in (the rule it
// broke). Under the trusted-files policy the file is opened here, once, and
// kept for the opener (PolicyOpenedFile) until the next check or release.
int PolicyAllows(const char *path, char *why, std::size_t capacity);
// The file the last PolicyAllows opened, when path (in the loader's
// separator form) is the one it checked; nullptr otherwise.
const zqplatform::TrustedFile *PolicyOpenedFile(const char *path);
// Closes the file PolicyAllows kept, if any.
void PolicyReleaseFile();
// The directory a scan starts from, while it runs (nullptr outside a scan).
// The trust walk no longer stops there: it starts at the file system's root.
void SetPolicyScanRoot(const char *directory);
// Whether files the crash journal does not know go to the probe first.
bool PolicyProbesNewFiles();
