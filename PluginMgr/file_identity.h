// A plugin file's identity read from its bytes, never mapped: the public
// record made from the reader's, for PIMGR_ReadFileIdentity and for the
// manager's own decisions before it maps a file.
#pragma once

#include "zqpluginmgr.h"
#include "zqportable/fileidentity_reader.h"

// The six plugin names in ZQP_SYMBOL_* order, as the reader takes them.
extern const char *const kFileIdentityNames[6];

// Reads the file at path into *identity: false when it cannot be opened or is
// no library of a format the reader knows.
bool ReadFileIdentityOf(const char *path, zqplatform::ImageIdentity *identity);

// The public record of identity; its strings point into identity.
void ToFileIdentity(const zqplatform::ImageIdentity &identity, PIMGR_FileIdentity *record);
