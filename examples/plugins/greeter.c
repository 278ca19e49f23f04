/* greeter: lives two directories down and greets with a text from its
 * settings, in the subsection [greeter.text] of greeter.ini. Edit the file
 * to change the greeting. */
#include <stdio.h>
#include <zqplugin.h>

#include "example_say.h"

ZQP_PLUGIN_IDENTITY("Example Works", "greeter", "a8d092f6-c09b-4af4-8892-d147363f3234", "0.9.1")

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    char greeting[128];
    char where[512];
    char message[768];
    (void)arg1, (void)arg2;
    PIMGR_GetKeyValue(self, "text", "greeting", greeting, (int)sizeof greeting, "Good day");
    if (!PIMGR_GetPluginPath(self, where, (int)sizeof where)) snprintf(where, sizeof where, "somewhere");
    snprintf(message, sizeof message, "greeter: %s from %s", greeting, where);
    ExampleSay(message);
    return 1;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    (void)self;
    return 1;
}
