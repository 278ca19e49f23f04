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
// and handed to the open that follows, so that the file is read once.
struct DlibCheckedFile {
    bool passed;  // the loader may have it
    zqplatform::OpenFailure failure;
    zqplatform::CandidateIdentity identity;
};

// What the load knows of a file before it is opened: with the path, every
// input of DLIB_OpenFile. Nothing known: the file is opened by name and read
// whole first.
struct DlibKnownFile {
    // The file the load policy opened and checked: read through it and mapped
    // by its resolved path, never opened again by name.
    const zqplatform::TrustedFile *trusted = nullptr;
    // Its pre-check: a file that passed is mapped without being read again,
    // a refused one gives the failure the check found.
    const DlibCheckedFile *checked = nullptr;
    // The crash journal knows it as a plugin that loaded cleanly, unchanged
    // since: its export table is not read.
    bool journal_known = false;
};

int DLIB_IsValid(const LibraryHandle *handle);
// The pre-check of DLIB_OpenFile on its own, with the file's identity read
// from the same bytes; through trusted when the policy opened the file. With
// gate given, a file it refuses on its identity is not read further.
void DLIB_CheckFile(const char *path, const zqplatform::TrustedFile *trusted, DlibCheckedFile *checked,
                    const zqplatform::IdentityGate *gate = nullptr);
// Opens a plugin file with what is known of it. A file whose export table
// defines none of the six plugin names is not mapped. Returns the handle, or
// nullptr with *failure telling why: the system loader's text or the check
// that refused the file, and whether that check was the names' or the export
// reader's (which refuses the same bytes the same way again).
LibraryHandle *DLIB_OpenFile(const char *path, const DlibKnownFile &known, zqplatform::OpenFailure *failure);
// DLIB_OpenFile of a file of which nothing is known, its failure dropped.
LibraryHandle *DLIB_Open(const char *path);
void *DLIB_GetSymbol(LibraryHandle *handle, const char *name);
void *DLIB_GetModule(LibraryHandle *handle);
void DLIB_Close(LibraryHandle *handle);
