// The export-table pre-check's byte source on POSIX: positional reads of an
// open descriptor, served through the block reader. One definition for the
// library and for the benchmark that times the pre-check as the library
// makes it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "zqportable/blockreader.h"

namespace zqplatform {

// pread of the candidate, for the block reader: bytes read, 0 on failure.
struct ReadFromFd {
    int fd;
    std::size_t operator()(uint64_t at, void *into, std::size_t length) const {
        ssize_t got = pread(fd, into, length, static_cast<off_t>(at));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
};

using FdFileSource = BlockSource<ReadFromFd>;

}  // namespace zqplatform
