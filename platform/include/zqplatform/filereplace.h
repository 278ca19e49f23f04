// File replacement: read a whole file, and later replace it with new contents
// so that a crash, a power cut or a full disk leaves the old file or the new
// one, whole, never a mix.
//
// The replacement is bound to the file that was read: the read remembers
// which file it was (and in which directory), and the write replaces that
// file only, or, when nothing was there, creates the file without replacing
// anything that appeared since. A user who may rename files in the directory
// can make a write fail, never make it land on another file.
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

// Larger settings files are not read at all (kFailed): nobody writes that
// much by hand, and reading it would cost the host memory and time.
constexpr std::size_t kMaxReadSize = 16u * 1024 * 1024;

// Which file a read found, and the attributes its replacement inherits.
struct FileIdentity {
    bool exists = false;      // false: nothing stood there; a write creates the file
    uint64_t volume = 0;      // device (POSIX) or volume serial number (Windows)
    uint64_t file = 0;        // inode (POSIX) or file index (Windows)
    uint64_t dir_volume = 0;  // the same of the directory that holds it
    uint64_t dir_file = 0;
    bool dir_known = false;  // false when that directory did not exist
    uint32_t mode = 0;       // POSIX permission bits, 0777 at most
    uint32_t owner = 0;      // POSIX user and group
    uint32_t group = 0;
    uint32_t attributes = 0;  // Windows file attributes
    // The name a write replaces: the path itself, or where the symbolic
    // links at it lead (only links this process may trust are followed).
    std::string target;
};

// The directory of a replacement, opened once for all of its steps.
struct ReplaceTarget {
    intptr_t directory = -1;  // POSIX: a descriptor of the directory; Windows: a handle pinning it
    std::string directory_path;
    std::string name;  // the file's name in it
    std::string path;  // the file's whole path
};

// An open temporary file: a descriptor on POSIX, a HANDLE on Windows.
using TempFile = intptr_t;
constexpr TempFile kNoTempFile = -1;

struct FileReplaceOps {
    // Reads the regular file at path, every byte, into *contents, and says
    // in *identity which file that was. Never blocks on a FIFO or a device:
    // those are kFailed, as are files over kMaxReadSize and symbolic links
    // owned by anyone but this process's user or the administrator.
    FileReadResult (*read_whole)(const char *path, std::string *contents, FileIdentity *identity);
    // Opens the directory for a replacement of the file identity describes:
    // only when path still leads to identity's target, that directory is
    // the same, and the name there is still that same regular file (or, for
    // a file that did not exist, still nothing). 1 ok, 0 refused or failed.
    int (*open_target)(const char *path, const FileIdentity &identity, ReplaceTarget *target);
    // Creates a new, empty file in the target's directory, readable by its
    // owner only, under an unpredictable name of its own, exclusively (an
    // existing name is never opened; a few others are tried). *temp_name
    // gets its name as the later steps take it (POSIX: in the directory;
    // Windows: the whole path). Nothing after this step allocates memory.
    TempFile (*create_temp)(const ReplaceTarget &target, std::string *temp_name);
    // Writes all size bytes. 1 ok, 0 failed (a full disk, an I/O error).
    int (*write_all)(TempFile file, const char *data, std::size_t size);
    // Gives the file the permissions and owner (POSIX) or attributes
    // (Windows) that *identity holds, as far as this process may, never a
    // set-id or sticky bit; a new file gets what a file created the usual
    // way would. Then *identity describes the temporary file. 1 ok, 0 failed.
    int (*copy_attributes)(TempFile file, FileIdentity *identity);
    // Forces the file's data to the disk. 1 ok, 0 failed.
    int (*flush_file)(TempFile file);
    // Closes the file. 1 ok, 0 failed (some systems report write errors here).
    int (*close_file)(TempFile file);
    // Puts the temporary file in place of the target in one step: over the
    // file read (checked once more just before), or, when none existed, only
    // if the name is still free. 1 ok, 0 failed or refused.
    int (*replace)(const ReplaceTarget &target, const std::string &temp_name, const FileIdentity &read);
    // Forces the directory entry to the disk, so the replacement itself
    // survives a power cut. 1 ok, 0 failed.
    int (*flush_directory)(const ReplaceTarget &target);
    // Removes a temporary file. 1 ok, 0 failed.
    int (*remove_file)(const ReplaceTarget &target, const std::string &temp_name);
    // Closes what open_target opened.
    void (*close_target)(ReplaceTarget *target);
};

// The table the logic calls through. Tests may swap entries; they restore
// them from DefaultFileReplaceOps() afterwards.
FileReplaceOps &FileReplaceSystem();
// The platform's own steps.
const FileReplaceOps &DefaultFileReplaceOps();

// The line ending a new text file gets on this platform: "\n" or "\r\n".
const char *DefaultLineEnding();

}  // namespace zqplatform
