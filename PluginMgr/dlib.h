// The library handle: a self-checking record around one opened dynamic
// library, so that a stale or foreign handle is refused instead of used.
#pragma once

#include <cstdint>

#include "zqplatform/dynlib.h"

struct LibraryHandle {
    uint32_t tag;
    LibraryHandle *self;
    void *module;
};

// The opener's private copy of a path holds at most this many characters
// and a terminator.
constexpr int kLibraryPathArea = 260;

// A candidate file's pre-check, made before the load pipeline decides on it
// and handed to the DLIB_Open that follows, so that the file is read once.
struct DlibCheckedFile {
    bool passed;  // the loader may have it
    zqplatform::OpenFailure failure;
    zqplatform::CandidateIdentity identity;
};

int DLIB_IsValid(const LibraryHandle *handle);
// The pre-check of DLIB_Open on its own, with the file's identity read from
// the same bytes. Under the trusted-files policy it reads the file the
// policy opened, which stays open for the DLIB_Open.
void DLIB_CheckFile(const char *path, DlibCheckedFile *checked);
// The next DLIB_Open (only) takes checked as its pre-check: it maps a file
// that passed without reading it again, and gives a refused one's failure.
void DLIB_UseCheckedFile(const DlibCheckedFile *checked);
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
