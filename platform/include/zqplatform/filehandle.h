// A file this process holds open, in the interfaces every platform shares:
// what it is (a descriptor, a HANDLE) only the platform's own files know, and
// only they turn it into one or back.
#pragma once

#include <cstdint>

namespace zqplatform {

// Wide enough for either; -1 is neither a descriptor nor a HANDLE that
// CreateFile returns for an opened file.
enum class FileHandle : std::intptr_t {};
constexpr FileHandle kNoFile = static_cast<FileHandle>(-1);

}  // namespace zqplatform
