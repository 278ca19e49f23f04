// The host's load observer: one event per step a host may want to show.
#pragma once

#include "zqpluginmgr.h"

void NotifyLoadStart(const char *path);
void NotifyLoadEnd(const char *path, int outcome, const char *detail, PluginDescriptor *plugin);
void NotifyExit(int kind, PluginDescriptor *plugin);
