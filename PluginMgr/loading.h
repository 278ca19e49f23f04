// The load pipeline: from a plugin file's path to a registered, initialised
// plugin, or a rejection with its reasons reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "descriptor.h"

int LoadPluginFile(const char *path, intptr_t arg1, intptr_t arg2);
int CallPluginInit(PluginDescriptor *descriptor, intptr_t arg1, intptr_t arg2);
// Writes the settings-file name for path into name, which holds at least
// strlen(path) + 5 bytes: the path with everything from its last '.'
// replaced by ".ini", or ".ini" appended when it has no '.'.
void MakeSettingsFileName(const char *path, char *name);
