/* The benchmark plugin: built once, then copied once per plugin file of a
 * generated tree with its UUID text and name patched in place (see
 * maketree.cpp). The placeholders must stay unique byte strings in the
 * binary, and the plugin keeps no thread-local data: glibc can load only a
 * limited number of libraries that use static TLS. */
#include <zqplugin.h>

/* Patched per copy; same lengths as what replaces them. */
ZQP_PLUGIN_IDENTITY("zqbench", "zqbench.plugin.@@@@@@@@", "7a3c5e1f-@@@@-4b2d-9e8f-@@@@@@@@@@@@", "1.0.0")

static int g_live;

ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    (void)self;
    (void)arg1;
    (void)arg2;
    g_live = 1;
    return 1;
}

ZQP_EXPORT int zqpExit(PluginDescriptor *self) {
    (void)self;
    g_live = 0;
    return 1;
}
