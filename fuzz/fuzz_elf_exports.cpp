// libFuzzer target: the ELF export reader over arbitrary bytes, seeded with
// the built plugin fixtures and their damaged variants.
#include "fuzz_exports_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_exports::CountingSource source(data, size);
    fuzz_exports::CheckVerdict(
        zqplatform::ReadElfExports(source, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount));
    return 0;
}
