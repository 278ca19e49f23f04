/* zqpluginmgr: loads plugin files (shared libraries named *.dll) from a
 * directory tree, checks and registers them, and shuts them down in load order.
 *
 * All state is process-wide and unguarded: call from one thread at a time.
 * Callbacks (validation, enumeration, a plugin's zqpInit and zqpExit) may call
 * every export again. No export hands out a pointer to the manager's own
 * strings: text is copied into buffers the caller supplies, whose size counts
 * the terminator. */
#ifndef ZQPLUGINMGR_H
#define ZQPLUGINMGR_H

#include "zqessential.h"
#include "zqruntime.h"

#if defined(ZQPLUGINMGR_BUILDING)
#define ZQPIMGR_API ZQ_EXPORT_DECL
#else
#define ZQPIMGR_API ZQ_IMPORT_DECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One loaded plugin. Opaque: hosts and plugins hold it as a handle, never free
 * it, and it stays valid until the plugin is rejected, unloaded or shut down.
 * Every export checks it first and does nothing for a stale or foreign pointer. */
typedef struct PluginDescriptor PluginDescriptor;

/* Host veto: return 0 to reject the candidate. It is bound and can be queried,
 * but has no settings yet and is not listed. */
typedef int (*ValidationFunc)(PluginDescriptor *candidate);
/* Enumeration callback: return 0 to stop, anything else to go on. */
typedef int (*EnumPluginsFunc)(PluginDescriptor *plugin, void *user);
/* A plugin's entry points. zqpInit returns nonzero to accept its loading. */
typedef int (*PluginInitFunc)(PluginDescriptor *self, intptr_t arg1, intptr_t arg2);
typedef int (*PluginExitFunc)(PluginDescriptor *self);

#define ZQP_SYMBOL_VENDOR  "zqpVendor"     /* const char *, data */
#define ZQP_SYMBOL_NAME    "zqpIDString"   /* const char *, data */
#define ZQP_SYMBOL_UUID    "zqpUUIDString" /* const char *, data */
#define ZQP_SYMBOL_VERSION "zqpVersion"    /* const char *, data */
#define ZQP_SYMBOL_INIT    "zqpInit"       /* PluginInitFunc */
#define ZQP_SYMBOL_EXIT    "zqpExit"       /* PluginExitFunc */

/* --- Start-up, loading, shutdown ------------------------------------------ */

/* Only the first call in a process does anything: it keeps pool for every
 * later allocation and loads every *.dll below directory, depth first, files
 * before subdirectories, passing arg1 and arg2 to each zqpInit. The fifth
 * argument has no effect. Messages go to the reporter published under
 * ZQ_MESSAGE_REPORTER_INTERFACE. */
ZQPIMGR_API void PIMGR_Init(MemoryPool pool, const char *directory, intptr_t arg1, intptr_t arg2, intptr_t unused);
/* Loads one plugin file (zqpInit gets 0 and 0). 1 loaded and registered, 0 rejected. */
ZQPIMGR_API int PIMGR_LoadByName(const char *path);
/* Sets the one validation callback for later loads; NULL removes it. */
ZQPIMGR_API void PIMGR_RegisterValidationFunc(ValidationFunc func);
/* Removes one plugin at once: no zqpExit call, its settings are not written. */
ZQPIMGR_API void PIMGR_UnloadPlugin(PluginDescriptor *plugin);
/* Shuts every plugin down in load order: zqpExit, settings file written,
 * library closed. Later PIMGR_LoadByName calls start a new list. */
ZQPIMGR_API void PIMGR_Exit(void);
/* Kept for older hosts; they do nothing. */
ZQPIMGR_API void PIMGR_LoadAll(void);
ZQPIMGR_API void PIMGR_LoadPlugin(void);
ZQPIMGR_API void PIMGR_UnloadAll(void);

/* --- The registered plugins ----------------------------------------------- */

/* Number of registered plugins. */
ZQPIMGR_API int PIMGR_CountPlugins(void);
/* Calls func for each registered plugin in load order until it returns 0.
 * Plugins registered meanwhile are not visited. */
ZQPIMGR_API void PIMGR_EnumPlugins(EnumPluginsFunc func, void *user);
/* First registered plugin whose name (or UUID text) equals the argument
 * exactly, case-sensitive; NULL when none. Empty or NULL keys match nothing. */
ZQPIMGR_API PluginDescriptor *PIMGR_GetPluginByName(const char *name);
ZQPIMGR_API PluginDescriptor *PIMGR_GetPluginByUUID(const char *uuid);
/* The plugin whose library is module (see PIMGR_GetModuleHandle); NULL when none. */
ZQPIMGR_API PluginDescriptor *PIMGR_GetPluginByHandle(void *module);
/* 1 when pointer is a live descriptor, else 0. It must be NULL or point to
 * readable memory of at least two pointers. */
ZQPIMGR_API int PIMGR_IsAPlugin(const void *pointer);

/* --- A plugin's identity ---------------------------------------------------
 * Each copies a string into buffer (size counts the terminator; the copy is
 * cut to size-1 characters and always terminated) and returns 1; 0 when the
 * descriptor is invalid, the string is missing or empty, buffer is NULL or
 * size is below 1, and then the buffer is untouched. */
ZQPIMGR_API int PIMGR_GetPluginName(PluginDescriptor *plugin, char *buffer, int size);
ZQPIMGR_API int PIMGR_GetPluginUUID(PluginDescriptor *plugin, char *buffer, int size);
ZQPIMGR_API int PIMGR_GetPluginVendor(PluginDescriptor *plugin, char *buffer, int size);
ZQPIMGR_API int PIMGR_GetPluginVersion(PluginDescriptor *plugin, char *buffer, int size);
/* The plugin file's whole path as it was loaded. */
ZQPIMGR_API int PIMGR_GetPluginFilename(PluginDescriptor *plugin, char *buffer, int size);
/* The directory part of the path, before its last '/', without that '/'.
 * A path with no '/' gives the empty string and 0. */
ZQPIMGR_API int PIMGR_GetPluginPath(PluginDescriptor *plugin, char *buffer, int size);
ZQPIMGR_API int PIMGR_GetHelpFile(PluginDescriptor *plugin, char *buffer, int size);
/* Keeps a copy of path: 1; NULL path or invalid descriptor: 0, nothing changes. */
ZQPIMGR_API int PIMGR_SetHelpFile(PluginDescriptor *plugin, const char *path);
/* The plugin's library: a dlopen handle on POSIX, an HMODULE on Windows. */
ZQPIMGR_API void *PIMGR_GetModuleHandle(PluginDescriptor *plugin);

/* --- Settings, kept in the plugin's side-car .ini file ----------------------
 * The section is the plugin's name, or "name.subsection" when subsection is
 * not NULL (an empty subsection is a section of its own). Values live in
 * memory from the load on; PIMGR_Exit writes them to the file. */

/* Copies the value into dest (capacity counts the terminator): nonzero when a
 * value was copied. A missing key with a non-NULL defaultValue is first added
 * with that value. */
ZQPIMGR_API int PIMGR_GetKeyValue(PluginDescriptor *plugin, const char *subsection, const char *key, char *dest,
                                  int capacity, const char *defaultValue);
/* Stores value, creating key and section as needed: nonzero when stored. */
ZQPIMGR_API int PIMGR_SetKeyValue(PluginDescriptor *plugin, const char *subsection, const char *key,
                                  const char *value);

/* --- Properties, in memory for as long as the plugin is loaded ------------- */

/* 1 for a valid descriptor (the value is stored under key, replacing any), else 0. */
ZQPIMGR_API int PIMGR_PutPluginProperty(PluginDescriptor *plugin, intptr_t key, intptr_t value);
/* The value under key; 0 when missing or the descriptor is invalid. */
ZQPIMGR_API intptr_t PIMGR_GetPluginProperty(PluginDescriptor *plugin, intptr_t key);
ZQPIMGR_API void PIMGR_DeletePluginProperty(PluginDescriptor *plugin, intptr_t key);

#ifdef __cplusplus
}
#endif

#endif
