/* hello: the smallest useful plugin. It greets on load and on shutdown. */
#include <zqplugin.h>

#include "example_say.h"

ZQP_PLUGIN_IDENTITY("Example Works", "hello", "ea89c151-b299-4cd0-b0b3-3f5528eee072", "1.0.0")

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    (void)self, (void)arg1, (void)arg2;
    ExampleSay("hello: Hello, host!");
    return 1;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    (void)self;
    ExampleSay("hello: Goodbye.");
    return 1;
}
