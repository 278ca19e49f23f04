// The six names a plugin file exports, as one list in the order of the
// ZQP_SYMBOL_* macros that the plugin header defines: the library, the probe
// helper, the fuzz targets and the tests all look them up from here.
#pragma once

#include "zqpluginmgr.h"

namespace zqplatform {

constexpr int kPluginSymbolCount = 6;
// The first four are the identity strings (variables holding a pointer to
// the text), the last two the entry points.
constexpr int kIdentitySymbolCount = 4;
inline constexpr const char *kPluginSymbols[kPluginSymbolCount] = {
    ZQP_SYMBOL_VENDOR, ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID, ZQP_SYMBOL_VERSION, ZQP_SYMBOL_INIT, ZQP_SYMBOL_EXIT};

}  // namespace zqplatform
