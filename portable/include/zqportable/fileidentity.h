// A file's identity on disk: each platform reads it (journalfile.h), the
// crash journal writes it as text and reads it back (journallayout.h).
#pragma once

#include <cstdint>

namespace zqplatform {

// Which file a path names and which version of it: a rebuilt or replaced
// file differs in at least one member.
struct FileIdentity {
    uint64_t device;
    uint64_t file;
    uint64_t size;
    int64_t write_time;   // in the platform's finest unit
    int64_t change_time;  // POSIX: the inode's change time in ns, which an edit
                          // that restores size and write time still moves;
                          // Windows: 0 (the write time stands for it)
};

}  // namespace zqplatform
