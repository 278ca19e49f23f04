/* A plugin that keeps its settings across runs: its init reads three values
 * with defaults and prints them, its exit stores a fourth. */
#include <stdio.h>

#include "zqplugin.h"

ZQP_PLUGIN_IDENTITY("Fixture Vendor", "keeper", "5b0c2a8e-6c1f-4d3a-9f7e-2a4b8c6d0e1f", "2.0")

static void Show(PluginDescriptor *self, const char *subsection, const char *key, const char *fallback) {
    char value[256];
    int found = PIMGR_GetKeyValue(self, subsection, key, value, sizeof value, fallback);
    printf("%s=%s\n", key, found ? value : "<none>");
}

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    (void)arg1;
    (void)arg2;
    Show(self, NULL, "colour", "blue");
    Show(self, "window", "width", "640");
    Show(self, "window", "height", "480");
    fflush(stdout);
    return 1;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    printf("exit stored=%d\n", PIMGR_SetKeyValue(self, NULL, "last_exit", "clean"));
    fflush(stdout);
    return 1;
}
