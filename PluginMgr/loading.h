// The load pipeline: from a plugin file's path to a registered, initialised
// plugin, or a rejection with its reasons reported.
#pragma once

#include <cstdint>

#include "descriptor.h"

int LoadPluginFile(const char *path, intptr_t arg1, intptr_t arg2);
int CallPluginInit(PluginDescriptor *descriptor, intptr_t arg1, intptr_t arg2);
