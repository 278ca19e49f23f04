// The process-wide ordered list of registered plugins.
#pragma once

#include "descriptor.h"

// Appends an accepted plugin, creating the list on the first registration.
void AppendToPluginList(PluginDescriptor *descriptor);
// Removes the first entry that is this very descriptor; the list stays.
void RemoveFromPluginList(PluginDescriptor *descriptor);
// The list itself, or nullptr when there is none.
PtrArray *PluginList();
// Frees the list (not its entries); there is no list afterwards.
void FreePluginList();
