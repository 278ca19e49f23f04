// Dynamic libraries: open a plugin file, find its own exports, close it.
#pragma once

#include <cstddef>

namespace zqplatform {

// Why OpenLibrary gave no module: the system loader's own text, or which of
// our checks refused the file before the loader saw it.
constexpr std::size_t kOpenReasonArea = 512;
struct OpenFailure {
    char reason[kOpenReasonArea];
};

// Opens the library at path (already in the loader's separator form). Only a
// regular file (or a link to one) is opened, and a path without a directory
// part names a file in the current directory, never one the system's library
// search would pick. Returns the module handle, or nullptr with *failure
// filled in.
void *OpenLibrary(const char *path, OpenFailure *failure);

// Address of the symbol that the library file itself exports under exactly
// this name, variable or function; nullptr when it has none (a symbol defined
// only in one of its dependencies does not count).
void *FindExport(void *module, const char *name);

// Closes the library; the result is ignored.
void CloseLibrary(void *module);

}  // namespace zqplatform
