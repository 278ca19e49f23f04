// What the export reader fuzz targets share: a byte source over the input
// that counts its reads, so that a loop, or work out of all proportion to
// the file, ends the run as a finding instead of passing as a slow input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zqplatform/exportreader.h"
#include "zqplatform/pluginsymbols.h"

namespace fuzz_exports {

// Far more reads than any input of the fuzzed sizes needs: the reader's own
// bounds (chain steps, records within the file) keep it well below.
constexpr uint64_t kMostReads = uint64_t{1} << 22;

class CountingSource final : public zqplatform::ByteSource {
public:
    CountingSource(const uint8_t *data, std::size_t size) : memory_(data, size) {}
    bool Read(uint64_t at, void *into, std::size_t length) const override {
        if (++reads_ > kMostReads) {
            std::fprintf(stderr, "the export reader made more than %llu reads\n",
                         static_cast<unsigned long long>(kMostReads));
            std::abort();
        }
        return memory_.Read(at, into, length);
    }
    uint64_t Size() const override { return memory_.Size(); }

private:
    zqplatform::MemorySource memory_;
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
