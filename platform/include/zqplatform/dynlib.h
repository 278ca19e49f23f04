// Dynamic libraries: open a plugin file, find its own exports, close it.
#pragma once

#include <cstddef>

#include "zqplatform/filehandle.h"
#include "zqportable/fileidentity_reader.h"

namespace zqplatform {

// Why OpenLibrary gave no module: the system loader's own text, or which of
// our checks refused the file before the loader saw it.
constexpr std::size_t kOpenReasonArea = 512;
struct OpenFailure {
    bool none_of_the_names;  // the file's export table defines none of them
    bool refused_by_reader;  // the export reader found damage: refused unmapped
    char reason[kOpenReasonArea];
};

// A file the trusted-files policy has opened and checked (filetrust.h): the
// pre-check reads it through file, and the loader is given its resolved path,
// which nobody but root and the effective user can re-point.
struct TrustedFile {
    FileHandle file;
    const char *resolved_path;
};

// Opens the library at path (already in the loader's separator form). Only a
// regular file (or a link to one) is opened, and a path without a directory
// part names a file in the current directory, never one the system's library
// search would pick. Before the loader maps the file, its export table is
// read in the same open: a file that defines none of the count names is not
// mapped at all (none_of_the_names). A file that cannot be read that way goes
// to the loader, which decides. With trusted given (POSIX only), path is not
// opened again: the checks read trusted's file, and the loader opens its
// resolved path. Returns the module handle, or nullptr with *failure
// filled in.
void *OpenLibrary(const char *path, const char *const names[], int count, const TrustedFile *trusted,
                  OpenFailure *failure);

// What the pre-check read of a file's identity, in the same open.
struct CandidateIdentity {
    bool read;  // the identity reader knew the file's format: image is set
    ImageIdentity image;
    bool refused_on_identity;  // the caller's gate refused it: its exports were not read
};

// A refusal the caller makes on a file's identity alone (a UUID text that is
// invalid or already taken), asked before the export table is read: such a
// file costs the identity read only, and nothing else of it is judged.
struct IdentityGate {
    bool (*refuses)(const ImageIdentity &image, void *context);
    void *context;
};

// The gate's part of the pre-check, the same on every platform: reads the
// identity from file and asks the gate. true when the gate refused the file.
bool RefusedOnIdentity(const ByteSource &file, const char *const names[], const IdentityGate *gate,
                       CandidateIdentity *identity);

// The pre-check of OpenLibrary on its own, for a caller that decides on the
// file before it is mapped: the same checks and failures, and the file's
// identity read from the same bytes (names: the six plugin names, count 6).
// true when the file may go to the loader, through MapCheckedLibrary.
// With gate given, the identity is read first, and a file the gate refuses
// fails with identity->refused_on_identity set.
bool CheckLibraryFile(const char *path, const char *const names[], int count, const TrustedFile *trusted,
                      OpenFailure *failure, CandidateIdentity *identity, const IdentityGate *gate = nullptr);

// The loader's part of OpenLibrary, for a file CheckLibraryFile passed.
void *MapCheckedLibrary(const char *path, const TrustedFile *trusted, OpenFailure *failure);

// Opens a library that this process knows as a plugin file that loaded
// cleanly, unchanged since (the crash journal's known files): as OpenLibrary,
// without reading its export table first.
void *OpenKnownLibrary(const char *path, OpenFailure *failure);

// Address of the symbol that the library file itself exports under exactly
// this name, variable or function; nullptr when it has none (a symbol defined
// only in one of its dependencies does not count).
void *FindExport(void *module, const char *name);

// Whether [address, address + length) lies wholly in the library's own
// mapped, readable memory.
bool IsLibraryData(void *module, const void *address, std::size_t length);

// Whether text starts in the library's own mapped, readable memory and its
// terminator lies there too, so that reading it to its end is safe.
bool IsLibraryString(void *module, const char *text);

// Reads an identity string through the variable a plugin exports for it:
// the variable and the text it points at must lie in the library's own
// readable data, the text ended there. The variable is copied, not
// dereferenced, since a damaged symbol need not be aligned. True with *text
// set (nullptr when the variable holds a null pointer); false when either
// lies elsewhere, with *text untouched.
bool ReadIdentityString(void *module, const void *variable, const char **text);

// Closes the library; the result is ignored.
void CloseLibrary(void *module);

// Whether the library that held address (one of its exports, found while it
// was open) is still mapped in this process after CloseLibrary: it cannot be
// unloaded, or something else holds it. Asked of the loader's own tables:
// no file is opened, nothing is mapped.
bool IsLibraryMapped(const void *address);

}  // namespace zqplatform
