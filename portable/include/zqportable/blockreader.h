// Positional reads of one open file for the export-table pre-check, served
// from two blocks: the file's first 16 KiB, read at once, and a 4 KiB window
// read at the first miss. A small plugin lies wholly in the first block
// (headers, symbol or export tables, names), so that its pre-check costs one
// read; a large library's tables near its end cost one more. A read that
// misses both blocks and is larger than the window goes to the file alone.
// Each system call counts: a scan makes these reads for every candidate.
// Nothing here allocates (and so nothing throws).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zqportable/exportreader.h"

namespace zqplatform {

// ReadAt: std::size_t(uint64_t at, void *into, std::size_t length), the
// number of bytes read (fewer at the end of the file or on failure).
template <typename ReadAt>
class BlockReader {
public:
    BlockReader(ReadAt read_at, uint64_t size) : read_at_(read_at), size_(size) { head_.Fill(read_at_, 0, size_); }

    bool Read(uint64_t at, void *into, std::size_t length) const {
        // The head starts at 0 and ends within the file: most reads end here,
        // with one comparison each (the readers make hundreds per file).
        if (at <= head_.length && length <= head_.length - at) {
            std::memcpy(into, head_.bytes + at, length);
            return true;
        }
        if (at > size_ || length > size_ - at) return false;
        if (window_.Serve(at, into, length)) return true;
        if (length > sizeof window_.bytes) return read_at_(at, into, length) == length;
        window_.Fill(read_at_, at, size_);
        return window_.Serve(at, into, length);
    }
    uint64_t Size() const { return size_; }

private:
    template <std::size_t kBytes>
    struct Block {
        uint64_t at = 0, length = 0;
        char bytes[kBytes];
        void Fill(const ReadAt &read_at, uint64_t from, uint64_t file_size) {
            at = from;
            length = read_at(from, bytes, static_cast<std::size_t>(std::min<uint64_t>(kBytes, file_size - from)));
        }
        bool Serve(uint64_t from, void *into, std::size_t count) const {
            if (from < at || from - at > length || count > length - (from - at)) return false;
            std::memcpy(into, bytes + (from - at), count);
            return true;
        }
    };
    ReadAt read_at_;
    uint64_t size_;
    Block<16384> head_;
    mutable Block<4096> window_;
};

// A block reader as the export reader's byte source.
template <typename ReadAt>
class BlockSource final : public ByteSource {
public:
    BlockSource(ReadAt read_at, uint64_t size) : reader_(read_at, size) {}
    bool Read(uint64_t at, void *into, std::size_t length) const override { return reader_.Read(at, into, length); }
    uint64_t Size() const override { return reader_.Size(); }

private:
    BlockReader<ReadAt> reader_;
};

}  // namespace zqplatform
