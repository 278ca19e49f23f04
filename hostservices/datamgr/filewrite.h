// Writing a whole file so that a crash at any moment leaves the old contents
// or the new ones on disk, never a mix.
#pragma once

#include <string>

#include "zqplatform/filereplace.h"

namespace zqdatamgr {

// Writes bytes to a new temporary file beside the file that *read names,
// forces it to disk, puts it in place of that file (keeping its permissions)
// and forces the directory. Only the file that was read is replaced, and only
// while path still leads to it; a file that did not exist is only created.
// 1 when all of that succeeded, and then *read names the new file; 0
// otherwise, and then no temporary file is left behind and the file at path
// is untouched unless only the final directory flush failed.
int ReplaceFileContents(const std::string &path, const std::string &bytes, zqplatform::FileIdentity *read);

}  // namespace zqdatamgr
