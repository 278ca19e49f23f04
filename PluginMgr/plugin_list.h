// The process-wide ordered list of registered plugins.
#pragma once

#include "descriptor.h"

// Appends an accepted plugin, creating the list on the first registration.
void AppendToPluginList(PluginDescriptor *descriptor);
// Removes the first entry that is this very descriptor; the list stays.
void RemoveFromPluginList(PluginDescriptor *descriptor);
bool PluginListExists();
// The listed plugin at index (0 is the first), or nullptr past the end.
PluginDescriptor *ListedPlugin(int index);
// Takes the first plugin off the list without moving the others; the UUID
// index is the caller's to update.
void DropFirstPlugin();
// Frees the list (not its entries); there is no list afterwards.
void FreePluginList();
