// The identity-string read, on top of each platform's IsLibraryData and
// IsLibraryString: the library and the probe helper take a string only this
// way, so that both judge a damaged one alike.
#include <cstring>

#include "zqplatform/dynlib.h"

bool zqplatform::ReadIdentityString(void *module, const void *variable, const char **text) {
    if (variable == nullptr || !IsLibraryData(module, variable, sizeof(const char *))) return false;
    const char *found = nullptr;
    std::memcpy(&found, variable, sizeof found);
    if (found != nullptr && !IsLibraryString(module, found)) return false;
    *text = found;
    return true;
}

bool zqplatform::RefusedOnIdentity(const ByteSource &file, const char *const names[], const IdentityGate *gate,
                                   CandidateIdentity *identity) {
    identity->refused_on_identity = false;
    if (gate == nullptr) return false;
    identity->read = ReadImageIdentity(file, names, &identity->image);
    identity->refused_on_identity = identity->read && gate->refuses(identity->image, gate->context);
    return identity->refused_on_identity;
}
