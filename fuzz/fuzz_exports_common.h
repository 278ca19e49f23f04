// What the file-reading fuzz targets share: a byte source over the input
// that counts its reads, so that a loop, or work out of all proportion to
// the file, ends the run as a finding instead of passing as a slow input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zqportable/exportreader.h"
#include "zqportable/pluginsymbols.h"

namespace fuzz_exports {

// The readers' work is bounded by the input's size: a few reads per byte at
// most beyond a fixed allowance for the headers. Work out of proportion to
// the input (a read per name per section, a name read to its end once per
// name) ends the run as a finding.
constexpr uint64_t kFixedReads = uint64_t{1} << 12;
constexpr uint64_t kReadsPerByte = 4;

class CountingSource final : public zqplatform::ByteSource {
public:
    CountingSource(const uint8_t *data, std::size_t size)
        : memory_(data, size), most_reads_(kFixedReads + kReadsPerByte * uint64_t{size}) {}
    bool Read(uint64_t at, void *into, std::size_t length) const override {
        if (++reads_ > most_reads_) {
            std::fprintf(stderr, "the reader made more than %llu reads of a %llu-byte input\n",
                         static_cast<unsigned long long>(most_reads_), static_cast<unsigned long long>(Size()));
            std::abort();
        }
        return memory_.Read(at, into, length);
    }
    uint64_t Size() const override { return memory_.Size(); }

private:
    zqplatform::MemorySource memory_;
    uint64_t most_reads_;
    mutable uint64_t reads_ = 0;
};

// A verdict is one of the statuses, and carries a damage text exactly when
// it refuses the file.
inline void CheckVerdict(const zqplatform::ExportVerdict &verdict) {
    using zqplatform::ExportStatus;
    const bool refuses = verdict.status == ExportStatus::kTruncated || verdict.status == ExportStatus::kDamaged;
    if (refuses != (verdict.damage != nullptr)) std::abort();
}

}  // namespace fuzz_exports
