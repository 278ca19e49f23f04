/* zqplugin.h: what a plugin file exports, for plugin authors.
 *
 *     #include <zqplugin.h>
 *     ZQP_PLUGIN_IDENTITY("Acme", "acme.echo", "0f8fad5b-d9cb-469f-a165-70867728950e", "1.0.0")
 *     ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2) { return 1; }
 *     ZQP_EXPORT int zqpExit(PluginDescriptor *self) { return 1; }
 *
 * The manager accepts a file that exports all six symbols, whose UUID text has
 * the form 8-4-4-4-12 hexadecimal digits and is not taken by a plugin already
 * registered, and whose zqpInit returns nonzero. Build it as a shared library
 * named <name>.dll on every platform (zq_add_plugin in CMake does that) and
 * try it with `pimgr check <file>`. Compiles as C and as C++.
 */
#ifndef ZQPLUGIN_H
#define ZQPLUGIN_H

#include "zqpluginmgr.h"

#if defined(_WIN32)
#define ZQP_VISIBLE __declspec(dllexport)
#else
#define ZQP_VISIBLE __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define ZQP_EXTERN_C      extern "C"
#define ZQP_C_BLOCK_BEGIN extern "C" {
#define ZQP_C_BLOCK_END   }
#else
#define ZQP_EXTERN_C
#define ZQP_C_BLOCK_BEGIN
#define ZQP_C_BLOCK_END
#endif

/* Marks a plugin entry point for export with C linkage. */
#define ZQP_EXPORT ZQP_EXTERN_C ZQP_VISIBLE

#ifdef __cplusplus
extern "C" {
#endif
ZQP_VISIBLE int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2);
ZQP_VISIBLE int zqpExit(PluginDescriptor *self);
#ifdef __cplusplus
}
#endif

/* Defines the four identity strings the manager reads when it loads the file:
 * vendor, name (settings live in a section of this name), UUID text, version.
 * Use it once, at file scope, without a semicolon after it. Given string
 * literals, the four are fixed by the file on every platform: the manager
 * (and pimgr list, and PIMGR_ReadFileIdentity) reads them from its bytes
 * before mapping it, so a file with a taken or invalid UUID, or one the host
 * passes over, never runs. A string set by code at run time (a constructor,
 * a pointer into another library) is only known once the file is mapped. */
#define ZQP_PLUGIN_IDENTITY(vendor, name, uuid, version) \
    ZQP_C_BLOCK_BEGIN                                    \
    ZQP_VISIBLE const char *zqpVendor = (vendor);        \
    ZQP_VISIBLE const char *zqpIDString = (name);        \
    ZQP_VISIBLE const char *zqpUUIDString = (uuid);      \
    ZQP_VISIBLE const char *zqpVersion = (version);      \
    ZQP_C_BLOCK_END

#endif
