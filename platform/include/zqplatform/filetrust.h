// Whether a file or directory could have been changed by someone other than
// root and the effective user.
#pragma once

#include <cstddef>

#include "zqplatform/filehandle.h"

namespace zqplatform {

// nullptr where the platform can tell (POSIX owners and permission bits), or
// why it cannot.
const char *WhyNoTrustChecks();

// Opens the file at path (in the loader's separator form) for reading, under
// the trusted-files rule, walking from the root of the file system down:
// every directory on the way is owned by root or the effective user and not
// writable by group or others, unless it is sticky (then only entries owned
// by root or the effective user are gone through, which the walk asks of
// every entry anyway); a link is followed only when owned by root or the
// effective user; the file itself is owned by one of them and not writable
// by group or others. Each step opens the next component relative to the
// directory already checked, without following links, and the file is
// opened once, non-blocking: what was checked is what is read. Since nobody
// else may change any directory on the way, nobody else can re-point the
// resolved path afterwards either.
// Returns the opened file, with the resolved path (absolute, no links, no
// "." or "..") in resolved; kNoFile with why filled in otherwise.
FileHandle OpenTrustedFile(const char *path, char *resolved, std::size_t resolved_capacity, char *why,
                           std::size_t capacity);

// Closes a file from OpenTrustedFile; kNoFile is left alone.
void CloseTrustedFile(FileHandle file);

}  // namespace zqplatform
