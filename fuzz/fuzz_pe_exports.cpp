// libFuzzer target: the PE export reader over arbitrary bytes, seeded with
// small images that export the plugin names.
#include "fuzz_exports_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_exports::CountingSource source(data, size);
    fuzz_exports::CheckVerdict(
        zqplatform::ReadPeExports(source, zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount));
    return 0;
}
