// libFuzzer target: the identity reader (ELF of both classes, PE32 and PE32+)
// over arbitrary bytes, seeded with plugins of each format. Its reads are
// capped in proportion to the input: the reader's work must stay linear in
// the file, whatever its tables claim.
#include <cstring>

#include "fuzz_exports_common.h"
#include "zqplatform/fileidentity_reader.h"

namespace {

// Headers, a few table walks and four strings per byte of input, at most.
constexpr uint64_t kReadsPerByte = 4, kFixedReads = 4096;

class ScaledSource final : public zqplatform::ByteSource {
public:
    ScaledSource(const uint8_t *data, std::size_t size)
        : memory_(data, size), most_(kFixedReads + kReadsPerByte * size) {}
    bool Read(uint64_t at, void *into, std::size_t length) const override {
        if (++reads_ > most_) {
            std::fprintf(stderr, "the identity reader made more than %llu reads\n",
                         static_cast<unsigned long long>(most_));
            std::abort();
        }
        return memory_.Read(at, into, length);
    }
    uint64_t Size() const override { return memory_.Size(); }

private:
    zqplatform::MemorySource memory_;
    uint64_t most_;
    mutable uint64_t reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ScaledSource source(data, size);
    zqplatform::ImageIdentity identity;
    if (!zqplatform::ReadImageIdentity(source, zqplatform::kPluginSymbols, &identity)) return 0;
    if (identity.format == nullptr || identity.exports > 0x3fu) std::abort();
    for (const zqplatform::IdentityField &field : identity.fields) {
        if (std::memchr(field.text, '\0', sizeof field.text) == nullptr) std::abort();
        if (field.state != zqplatform::IdentityFieldState::kText && field.text[0] != '\0') std::abort();
    }
    return 0;
}
