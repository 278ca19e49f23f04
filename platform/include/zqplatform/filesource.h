// One file's bytes read through the system, never mapped: for readers that
// must see a file without the loader running any of it.
#pragma once

#include "zqportable/exportreader.h"

namespace zqplatform {

// Uses a file's bytes; its answer is ReadFileBytes's.
using ByteSourceUse = bool (*)(const ByteSource &file, void *context);

// Opens path, a regular file (or a link to one), for reading and calls use
// once with its bytes. false without calling use when the file cannot be
// opened or is no regular file (a FIFO, a device, a directory). Nothing here
// allocates or throws.
bool ReadFileBytes(const char *path, ByteSourceUse use, void *context);

}  // namespace zqplatform
