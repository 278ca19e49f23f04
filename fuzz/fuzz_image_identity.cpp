// libFuzzer target: the identity reader (ELF of both classes, PE32 and PE32+)
// over arbitrary bytes, seeded with plugins of each format. Its reads are
// capped in proportion to the input, as the export readers' are: the
// reader's work must stay linear in the file, whatever its tables claim.
#include <cstring>

#include "fuzz_exports_common.h"
#include "zqportable/fileidentity_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_exports::CountingSource source(data, size);
    zqplatform::ImageIdentity identity;
    if (!zqplatform::ReadImageIdentity(source, zqplatform::kPluginSymbols, &identity)) return 0;
    if (identity.format == nullptr || identity.exports > 0x3fu) std::abort();
    for (const zqplatform::IdentityField &field : identity.fields) {
        if (std::memchr(field.text, '\0', sizeof field.text) == nullptr) std::abort();
        if (field.state != zqplatform::IdentityFieldState::kText && field.text[0] != '\0') std::abort();
    }
    return 0;
}
