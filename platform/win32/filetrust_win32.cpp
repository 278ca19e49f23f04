// File trust on Windows: not enforced yet. Owners and access lists would be
// the means; until they are read, the policy that needs them is refused.
#include <cstdio>

#include "zqplatform/filetrust.h"

const char *zqplatform::WhyNoTrustChecks() { return "file owners and access lists are not checked on Windows"; }

zqplatform::FileHandle zqplatform::OpenTrustedFile(const char *, char *, std::size_t, char *why, std::size_t capacity) {
    std::snprintf(why, capacity, "%s", WhyNoTrustChecks());
    return kNoFile;
}

void zqplatform::CloseTrustedFile(FileHandle) {}
