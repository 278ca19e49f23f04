// UUID text check through the RPC runtime's own parser.
#include <rpc.h>

// rpc.h maps the name to UuidFromStringA or UuidFromStringW; ours is our own.
#undef UuidFromString

#include "zqplatform/uuidtext.h"

int zqplatform::UuidFromString(const char *text) {
    // UuidFromStringA takes NULL for the nil UUID; here it is no text at all.
    if (text == nullptr) return RPC_S_INVALID_STRING_UUID;
    UUID scratch;
    auto *rpc_text = reinterpret_cast<RPC_CSTR>(const_cast<char *>(text));
    return UuidFromStringA(rpc_text, &scratch) == RPC_S_OK ? 0 : RPC_S_INVALID_STRING_UUID;
}
