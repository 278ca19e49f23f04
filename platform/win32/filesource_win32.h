// Positional reads of an open file on Windows, served through the block
// reader: the export-table pre-check's and the identity reader's source.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "zqportable/blockreader.h"

namespace zqplatform {

// ReadFile at an offset, for the block reader: bytes read, 0 on failure.
struct ReadFromHandle {
    HANDLE file;
    std::size_t operator()(uint64_t at, void *into, std::size_t length) const {
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (length > MAXDWORD || !ReadFile(file, into, static_cast<DWORD>(length), &got, &where)) return 0;
        return got;
    }
};
using HandleFileSource = BlockSource<ReadFromHandle>;

inline uint64_t HandleFileSize(HANDLE file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

}  // namespace zqplatform
