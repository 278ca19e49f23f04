// The load policy, checked before a candidate is opened.
#pragma once

#include <cstddef>

#include "zqplatform/dynlib.h"

constexpr std::size_t kPolicyPathArea = 4096;

// The file the trusted-files policy opened for one load. The load keeps it in
// its own frame and hands it to the opener, so that what was checked is what
// is mapped, and a load started meanwhile (from a host's callback) has its
// own.
// Not copied: trusted points into its own resolved.
struct PolicyFile {
    zqplatform::TrustedFile trusted = {zqplatform::kNoFile, nullptr};
    char resolved[kPolicyPathArea] = "";  // the same file: absolute, without links

    PolicyFile() = default;
    PolicyFile(const PolicyFile &) = delete;
    PolicyFile &operator=(const PolicyFile &) = delete;
};

// 1 when the policy lets path be opened; 0 with why filled in (the rule it
// broke). Under the trusted-files policy the file is opened here, once, and
// kept in *opened for the opener until PolicyReleaseFile.
int PolicyAllows(const char *path, PolicyFile *opened, char *why, std::size_t capacity);
// The file PolicyAllows opened into opened, or nullptr when it opened none.
const zqplatform::TrustedFile *PolicyOpenedFile(const PolicyFile &opened);
// Closes the file PolicyAllows kept in *opened, if any.
void PolicyReleaseFile(PolicyFile *opened);
// Whether files the crash journal does not know go to the probe first.
bool PolicyProbesNewFiles();
