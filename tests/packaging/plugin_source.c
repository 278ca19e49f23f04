/* A plugin as its author writes it, against the installed headers only. The
 * tests compile it as C11 and as C++17 with -pedantic and warnings as errors:
 * the identity macro and the entry points must be clean in both. */
#include <zqplugin.h>

ZQP_PLUGIN_IDENTITY("Packaging Test", "macros", "0f8fad5b-d9cb-469f-a165-70867728950e", "1.0")

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    char value[16];
    (void)arg1, (void)arg2;
    return PIMGR_GetKeyValue(self, NULL, "key", value, (int)sizeof value, "default") != 0;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) { return PIMGR_SetKeyValue(self, NULL, "key", "value") != 0; }
