/* no_exit: forgets to define zqpExit. The manager rejects it with
 * "Missing function <zqpExit> in plugin <...>." and never calls its zqpInit. */
#include <zqplugin.h>

ZQP_PLUGIN_IDENTITY("Example Works", "no_exit", "86295eae-f02d-4158-899f-54f2b01f1a27", "0.0.1")

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    (void)self, (void)arg1, (void)arg2;
    return 1;
}
