// The library's version, which must match the headers it is built with.
#include "zqpluginmgr.h"

namespace {

constexpr bool SameText(const char *left, const char *right) {
    for (; *left != '\0' && *left == *right; ++left, ++right) {
    }
    return *left == *right;
}

}  // namespace

// The build passes the project's version, which also names the shared
// library file; the header's macros must say the same.
static_assert(SameText(ZQ_PROJECT_VERSION, ZQPLUGINMGR_VERSION), "zqpluginmgr.h and the project version differ");
static_assert(ZQ_PROJECT_VERSION_MAJOR == ZQPLUGINMGR_VERSION_MAJOR &&
                  ZQ_PROJECT_VERSION_MINOR == ZQPLUGINMGR_VERSION_MINOR &&
                  ZQ_PROJECT_VERSION_PATCH == ZQPLUGINMGR_VERSION_PATCH,
              "zqpluginmgr.h's version numbers and the project version differ");

extern "C" const char *PIMGR_GetVersion(void) { return ZQPLUGINMGR_VERSION; }
