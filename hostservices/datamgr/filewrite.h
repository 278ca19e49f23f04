// Writing a whole file so that a crash at any moment leaves the old contents
// or the new ones on disk, never a mix.
#pragma once

#include <string>

namespace zqdatamgr {

// Writes bytes to a new temporary file beside path, forces it to disk, puts
// it in place of path (keeping path's permissions) and forces the directory.
// 1 when all of that succeeded; 0 otherwise, and then no temporary file is
// left behind and the file at path is untouched unless only the final
// directory flush failed.
int ReplaceFileContents(const std::string &path, const std::string &bytes);

}  // namespace zqdatamgr
