/* A complete plugin in every respect but one: its init calls a function that
 * no library defines, so the loader cannot bind it. */
#include "fixture_ids.h"
#include "zqplugin.h"

ZQP_PLUGIN_IDENTITY("Fixture Vendor", "needs_missing_symbol", UUID_OTHER, "1.0")

int zq_function_nobody_defines(void);

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    (void)self;
    (void)arg1;
    (void)arg2;
    return zq_function_nobody_defines();
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    (void)self;
    return 1;
}
