// The export reader: what a library file's own export table defines, read
// from its bytes before any loader sees it, and whether its tables hold
// damage the system loader would read out of bounds or loop on. It knows
// nothing of the loader, the file system or the process: the caller hands it
// the file's bytes through a ByteSource, which is how the pre-check, a probe
// process and the fuzz targets share it. Nothing here throws; only the PE
// reader allocates, its section table (nothrow). Either reader's work is
// bounded by the file's size: each byte is read a few times at most.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqplatform {

// Random access to one file's bytes.
class ByteSource {
public:
    // Reads exactly length bytes at at; false when any of them lies past the
    // end or cannot be read.
    virtual bool Read(uint64_t at, void *into, std::size_t length) const = 0;
    virtual uint64_t Size() const = 0;

protected:
    ~ByteSource() = default;
};

// What a reader makes of a file. Only kDefinesNone lets a caller pass the
// file over unmapped; kTruncated and kDamaged ask it to refuse the file;
// the rest leave the decision to the loader.
enum class ExportStatus {
    kOtherFormat,  // not a file of the reader's kind built for this process
    kUnreadable,   // of its kind, but without the tables a look-up needs
    kTruncated,    // a loadable part lies past the end of the file
    kDamaged,      // a table the loader would read out of bounds or loop in
    kDefinesNone,  // defines none of the names
    kDefinesSome,  // defines at least one, and every check passed
};

struct ExportVerdict {
    ExportStatus status;
    // For kTruncated and kDamaged: which part, as a short static text
    // ("damaged symbol hash table"); nullptr otherwise.
    const char *damage;
};

// The ELF reader, for an ELF file of this process's class and byte order:
// reads the dynamic symbol table through the hash table the loader uses.
// When a name is defined, it also checks what the loader will read as it
// maps and relocates the file; see elf_exports.cpp for the list.
ExportVerdict ReadElfExports(const ByteSource &file, const char *const names[], int count);

// The PE reader, for a PE image of this process's pointer size: reads the
// export directory as GetProcAddress does. A directory without names
// defines none of them.
ExportVerdict ReadPeExports(const ByteSource &file, const char *const names[], int count);

// A ByteSource over bytes in memory, for tests, fuzzing and callers that
// already hold the file.
class MemorySource final : public ByteSource {
public:
    MemorySource(const void *bytes, uint64_t size) : bytes_(static_cast<const unsigned char *>(bytes)), size_(size) {}
    bool Read(uint64_t at, void *into, std::size_t length) const override;
    uint64_t Size() const override { return size_; }

private:
    const unsigned char *bytes_;
    uint64_t size_;
};

}  // namespace zqplatform
