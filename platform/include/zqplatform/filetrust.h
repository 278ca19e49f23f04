// Whether a file or directory could have been changed by someone other than
// root and the effective user.
#pragma once

#include <cstddef>

namespace zqplatform {

// nullptr where the platform can tell (POSIX owners and permission bits), or
// why it cannot.
const char *WhyNoTrustChecks();

// 1 when path may be trusted: owned by root or the effective user, and not
// writable by group or others. 0 with why filled in (the rule it broke) when
// not, or when it cannot be looked at.
int IsTrustedPath(const char *path, char *why, std::size_t capacity);

}  // namespace zqplatform
