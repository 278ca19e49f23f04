/* impostor: claims the UUID of hello. The manager keeps the plugin it found
 * first and rejects this one with "Plugin already loaded with this UUID.",
 * reading the UUID from the file before mapping it: none of its code runs. */
#include <zqplugin.h>

ZQP_PLUGIN_IDENTITY("Somebody Else", "hello", "ea89c151-b299-4cd0-b0b3-3f5528eee072", "6.6.6")

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    (void)self, (void)arg1, (void)arg2;
    return 1;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    (void)self;
    return 1;
}
