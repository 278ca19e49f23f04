// PIMGR_ReadFileIdentity: a file's identity and exports read through the
// platform's file source, without the loader.
#include "file_identity.h"

#include "zqplatform/filesource.h"

const char *const kFileIdentityNames[6] = {ZQP_SYMBOL_VENDOR,  ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID,
                                           ZQP_SYMBOL_VERSION, ZQP_SYMBOL_INIT, ZQP_SYMBOL_EXIT};

namespace {

bool ReadIdentity(const zqplatform::ByteSource &file, void *identity) {
    return zqplatform::ReadImageIdentity(file, kFileIdentityNames, static_cast<zqplatform::ImageIdentity *>(identity));
}

// The text of a field, NULL when the pointer is null or not known.
const char *TextOf(const zqplatform::IdentityField &field) {
    return field.state == zqplatform::IdentityFieldState::kText ? field.text : nullptr;
}

}  // namespace

bool ReadFileIdentityOf(const char *path, zqplatform::ImageIdentity *identity) {
    return zqplatform::ReadFileBytes(path, ReadIdentity, identity);
}

void ToFileIdentity(const zqplatform::ImageIdentity &identity, PIMGR_FileIdentity *record) {
    static_assert(zqplatform::kIdentityFieldCount == 4, "vendor, name, UUID, version");
    record->size = static_cast<int>(sizeof *record);
    record->vendor = TextOf(identity.fields[0]);
    record->name = TextOf(identity.fields[1]);
    record->uuid = TextOf(identity.fields[2]);
    record->version = TextOf(identity.fields[3]);
    record->known = 0;
    const unsigned bits[4] = {PIMGR_IDENTITY_VENDOR, PIMGR_IDENTITY_NAME, PIMGR_IDENTITY_UUID, PIMGR_IDENTITY_VERSION};
    for (int index = 0; index < zqplatform::kIdentityFieldCount; ++index)
        if (identity.fields[index].state != zqplatform::IdentityFieldState::kUnknown) record->known |= bits[index];
    record->exports = identity.exports;
    record->format = identity.format;
    record->loadable = identity.loadable ? 1 : 0;
}

// Nothing here allocates, so nothing can throw across the boundary; the
// callback is the host's.
extern "C" int PIMGR_ReadFileIdentity(const char *path, PIMGR_FileIdentityFunc func, void *user) {
    zqplatform::ImageIdentity identity;
    if (!ReadFileIdentityOf(path, &identity)) return 0;
    PIMGR_FileIdentity record;
    ToFileIdentity(identity, &record);
    if (func != nullptr) func(path, &record, user);
    return 1;
}
