// The library handle: a self-checking record around one opened dynamic
// library, so that a stale or foreign handle is refused instead of used.
#pragma once

#include <cstdint>

struct LibraryHandle {
    uint32_t tag;
    LibraryHandle *self;
    void *module;
};

// The opener's private copy of a path holds at most this many characters
// and a terminator.
constexpr int kLibraryPathArea = 260;

int DLIB_IsValid(const LibraryHandle *handle);
// Opens a plugin file: a file whose export table defines none of the six
// plugin names is not mapped (and gives nullptr).
LibraryHandle *DLIB_Open(const char *path);
// Why the last DLIB_Open returned nullptr: the system loader's text or the
// check that refused the file; valid until the next DLIB_Open.
const char *DLIB_OpenFailureReason();
// 1 when the last DLIB_Open passed the file over, unmapped, because its
// export table defines none of the six plugin names.
int DLIB_OpenFoundNoPluginNames();
// 1 when the last DLIB_Open refused the file, unmapped, because the export
// reader found it damaged: the same bytes are refused the same way again.
int DLIB_OpenRefusedByReader();
void *DLIB_GetSymbol(LibraryHandle *handle, const char *name);
void *DLIB_GetModule(LibraryHandle *handle);
void DLIB_Close(LibraryHandle *handle);
