// The export readers' work is bounded by the file's size: crafted files whose
// shape once cost the square of their size (many names over one long run of
// text, the most sections a PE image can declare) are read within a budget
// proportional to their size. Reads are counted through the byte source,
// not timed.
#include <gtest/gtest.h>

#include <string>

#include "pe_crafted.h"
#include "zqportable/exportreader.h"
#include "zqportable/pluginsymbols.h"

namespace {

using zqplatform::ExportStatus;
using zqplatform::kPluginSymbolCount;
using zqplatform::kPluginSymbols;

// Counts the reads and the bytes they ask for.
class CountingSource final : public zqplatform::ByteSource {
public:
    explicit CountingSource(const std::string &bytes) : memory_(bytes.data(), bytes.size()) {}
    bool Read(uint64_t at, void *into, std::size_t length) const override {
        ++reads;
        bytes_read += length;
        return memory_.Read(at, into, length);
    }
    uint64_t Size() const override { return memory_.Size(); }

    mutable uint64_t reads = 0, bytes_read = 0;

private:
    zqplatform::MemorySource memory_;
};

// The budget: every byte read twice at most, and no more reads than half the
// file's bytes, beyond a small constant for the headers.
constexpr uint64_t kFixedReads = 1024;
uint64_t MostBytes(uint64_t size) { return kFixedReads * 64 + 2 * size; }
uint64_t MostReads(uint64_t size) { return kFixedReads + size / 2; }

struct BudgetCase {
    const char *label;
    std::string (*build)();
    ExportStatus status;
};

void PrintTo(const BudgetCase &entry, std::ostream *out) { *out << entry.label; }

class PeBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PeBudget, CraftedImageIsReadWithinABudgetProportionalToItsSize) {
    const std::string bytes = GetParam().build();
    CountingSource source(bytes);
    const zqplatform::ExportVerdict verdict = zqplatform::ReadPeExports(source, kPluginSymbols, kPluginSymbolCount);
    EXPECT_EQ(verdict.status, GetParam().status) << (verdict.damage != nullptr ? verdict.damage : "");
    EXPECT_LE(source.reads, MostReads(bytes.size())) << "file of " << bytes.size() << " bytes";
    EXPECT_LE(source.bytes_read, MostBytes(bytes.size())) << "file of " << bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Images, PeBudget,
    ::testing::Values(
        BudgetCase{"ManyNamesOverOneEndedRun", [] { return pe_crafted::ManyNamesOverOneRun(20000, 100000, true); },
                   ExportStatus::kDefinesSome},
        BudgetCase{"ManyNamesOverOneUnendedRun", [] { return pe_crafted::ManyNamesOverOneRun(20000, 100000, false); },
                   ExportStatus::kDamaged},
        BudgetCase{"MostSections", [] { return pe_crafted::ManySections(0xFFFF); }, ExportStatus::kDefinesSome}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
