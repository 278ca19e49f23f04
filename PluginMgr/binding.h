// Binding a descriptor to its plugin file: its library (dlib.h), the six
// plugin symbols, and the UUID text check.
#pragma once

#include <cstdint>

#include "descriptor.h"
#include "dlib.h"

enum BindResult {
    BIND_OK = 0,
    BIND_OPEN_FAILED = 1,
    BIND_INCOMPLETE = 2,
    BIND_NOT_A_PLUGIN = 3,
    BIND_BAD_UUID = 4,
    BIND_NO_DESCRIPTOR = 5,
};

int BindPlugin(PluginDescriptor *descriptor);
// BindPlugin, opening the descriptor's file with what the load knows of it
// (dlib.h); *failure tells why when the result is BIND_OPEN_FAILED, or
// BIND_NOT_A_PLUGIN with no library opened.
int BindPlugin(PluginDescriptor *descriptor, const DlibKnownFile &known, zqplatform::OpenFailure *failure);
int IsValidUUIDText(const char *text);
void ReleaseBinding(PluginDescriptor *descriptor);
