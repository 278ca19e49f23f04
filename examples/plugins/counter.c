/* counter: counts the runs of its host. The count lives in the plugin's
 * settings file (counter.ini, next to counter.dll); the manager reads it at
 * load and writes it back at shutdown. */
#include <stdio.h>
#include <stdlib.h>
#include <zqplugin.h>

#include "example_say.h"

ZQP_PLUGIN_IDENTITY("Example Works", "counter", "120950a4-891b-42cf-b34e-f26f19cdd394", "1.2.0")

static long runs;

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    char text[32];
    char message[96];
    (void)arg1, (void)arg2;
    /* The first run finds no key; the default "0" is added then. */
    PIMGR_GetKeyValue(self, NULL, "runs", text, (int)sizeof text, "0");
    runs = strtol(text, NULL, 10) + 1;
    snprintf(message, sizeof message, "counter: this is run number %ld", runs);
    ExampleSay(message);
    return 1;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    char text[32];
    snprintf(text, sizeof text, "%ld", runs);
    return PIMGR_SetKeyValue(self, NULL, "runs", text) != 0;
}
