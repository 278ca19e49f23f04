// The registered plugins by UUID text, so that the duplicate check of every
// load costs the same with five plugins as with five thousand. It answers
// exactly as a walk of the list in order would.
#pragma once

#include "descriptor.h"

enum class UuidLookup { kAbsent, kFound, kUnknown };

void UuidIndexAdd(PluginDescriptor *descriptor);
// Call while the descriptor is still registered and alive.
void UuidIndexRemove(PluginDescriptor *descriptor);
void UuidIndexClear();
// kFound with *found the first registered plugin whose UUID text equals uuid;
// kUnknown when the index could not be kept (out of memory): walk the list.
UuidLookup UuidIndexFind(const char *uuid, PluginDescriptor **found);
