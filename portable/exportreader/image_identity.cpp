// A library file's identity, whatever its format: each reader in turn
// recognises its own files by their headers.
#include "identity_common.h"
#include "zqportable/fileidentity_reader.h"

namespace zqplatform {

bool ReadImageIdentity(const ByteSource &file, const char *const names[6], ImageIdentity *identity) {
    return ReadElfIdentity(file, names, identity) || ReadPeIdentity(file, names, identity);
}

}  // namespace zqplatform
