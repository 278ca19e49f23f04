// File replacement: read a whole file, and later replace it with new contents
// so that a crash, a power cut or a full disk leaves the old file or the new
// one, whole, never a mix.
//
// Every step goes through one table of function pointers. The shared logic
// calls the steps only through FileReplaceSystem(), so a test can swap one
// entry to make exactly that step fail, without touching the logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqplatform {

enum class FileReadResult {
    kRead,     // *contents holds the whole file
    kMissing,  // nothing exists at the path
    kFailed,   // something exists but could not be read whole (or is no regular file)
};

// An open temporary file: a descriptor on POSIX, a HANDLE on Windows.
using TempFile = intptr_t;
constexpr TempFile kNoTempFile = -1;

struct FileReplaceOps {
    // Reads the regular file at path, every byte, into *contents. Never
    // blocks on a FIFO or a device: those are kFailed.
    FileReadResult (*read_whole)(const char *path, std::string *contents);
    // The file a replacement of path must write: path itself, or the file a
    // symbolic link at path leads to, so the link survives. 1 ok, 0 failed.
    int (*resolve_target)(const char *path, std::string *target);
    // Creates a new, empty file in target's directory under a name of its
    // own, exclusively (an existing file, such as a stale one from a crash,
    // is never opened; another name is tried). *temp_path gets its name. On
    // POSIX the name is <target>.zq<process id>-<n>.tmp, n counting up from 0
    // in each process (<directory>/.zq<process id>-<n>.tmp when the long
    // form is too long for the file system).
    TempFile (*create_temp)(const char *target, std::string *temp_path);
    // Writes all size bytes. 1 ok, 0 failed (a full disk, an I/O error).
    int (*write_all)(TempFile file, const char *data, std::size_t size);
    // Gives the file the permissions (and, where allowed, the owner) of
    // target. 1 also when target does not exist: a new file keeps the
    // defaults it was created with.
    int (*copy_attributes)(const char *target, TempFile file);
    // Forces the file's data to the disk. 1 ok, 0 failed.
    int (*flush_file)(TempFile file);
    // Closes the file. 1 ok, 0 failed (some systems report write errors here).
    int (*close_file)(TempFile file);
    // Puts the file at temp_path in place of target in one step. 1 ok, 0 failed.
    int (*replace)(const char *temp_path, const char *target);
    // Forces target's directory entry to the disk, so the replacement
    // itself survives a power cut. 1 ok, 0 failed.
    int (*flush_directory)(const char *target);
    // Removes a file. 1 ok, 0 failed.
    int (*remove_file)(const char *path);
};

// The table the logic calls through. Tests may swap entries; they restore
// them from DefaultFileReplaceOps() afterwards.
FileReplaceOps &FileReplaceSystem();
// The platform's own steps.
const FileReplaceOps &DefaultFileReplaceOps();

// The line ending a new text file gets on this platform: "\n" or "\r\n".
const char *DefaultLineEnding();

}  // namespace zqplatform
