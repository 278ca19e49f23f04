// Plugin descriptors: the record for one plugin and the handle hosts and
// plugins pass to every per-plugin export.
#pragma once

#include <cstdint>

#include "zqdatamgr.h"
#include "zqpluginmgr.h"

struct LibraryHandle;

struct PluginDescriptor {
    uint32_t tag;
    PluginDescriptor *self;
    char *name;
    char *version;
    char *uuid;
    char *vendor;
    char *file_path;
    char *help_file;
    SettingsFile settings;
    PropertyList properties;
    PluginInitFunc init;
    PluginExitFunc exit;
    LibraryHandle *library;
    // Set while the plugin's load or shutdown is running, so that a callback
    // cannot unload code that is still on the stack.
    uint8_t busy;
    // Set when nothing existed at the settings file's path at load: the empty
    // handle is then made on the plugin's first settings call, so that the
    // many plugins without settings keep no block of their own.
    uint8_t settings_missing;
};

int IsValidDescriptor(const void *pointer);
PluginDescriptor *CreateDescriptor(const char *path);
// Replaces *field with a private copy of source (nullptr leaves it null; so
// does a copy that cannot be allocated).
void SetOwnedString(char **field, const char *source);
// Copies source into buffer (size counts the terminator, cut to size-1 and
// zero-filled to the end): 1; 0 when there is nothing to copy or no room.
int CopyOutString(const char *source, char *buffer, int size);
void ReleaseSettingsFile(PluginDescriptor *descriptor);
void DestroyDescriptor(PluginDescriptor *descriptor);
// ReleaseBinding, ReleaseSettingsFile, DestroyDescriptor: the one order in
// which every plugin ends.
void ReleasePlugin(PluginDescriptor *descriptor);
