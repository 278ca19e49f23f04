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

#include "zqdatamgr.h"
#include "zqessential.h"
#include "zqruntime.h"

/* The version of these headers; PIMGR_GetVersion gives the loaded library's. */
#define ZQPLUGINMGR_VERSION_MAJOR 0
#define ZQPLUGINMGR_VERSION_MINOR 4
#define ZQPLUGINMGR_VERSION_PATCH 0
#define ZQPLUGINMGR_VERSION       "0.4.0"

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
 * later allocation (destroy the pool only after PIMGR_Exit) and loads every
 * *.dll below directory, depth first, files before subdirectories, passing
 * arg1 and arg2 to each zqpInit. The fifth argument has no effect. Messages go
 * to the reporter published under ZQ_MESSAGE_REPORTER_INTERFACE: the manager
 * looks it up when it first has a message and keeps it for the rest of the
 * process, so publish one of static lifetime before the first load; without
 * one, messages are dropped and nothing else changes. */
ZQPIMGR_API void PIMGR_Init(MemoryPool pool, const char *directory, intptr_t arg1, intptr_t arg2, intptr_t unused);
/* Loads one plugin file (zqpInit gets 0 and 0). 1 loaded and registered, 0
 * rejected. The path may use '/' on every platform (it is turned into the
 * loader's form only to open the file); a path of 260 characters or more is
 * refused, never cut short. */
ZQPIMGR_API int PIMGR_LoadByName(const char *path);
/* Sets the one validation callback for later loads; NULL removes it. */
ZQPIMGR_API void PIMGR_RegisterValidationFunc(ValidationFunc func);
/* Removes one plugin at once: no zqpExit call, its settings are not written. */
ZQPIMGR_API void PIMGR_UnloadPlugin(PluginDescriptor *plugin);
/* Shuts every plugin down in load order: zqpExit, settings file written,
 * library closed. The pool, the validation callback and the reporter found
 * stay in place, and PIMGR_Init does not scan again; later PIMGR_LoadByName
 * calls start a new list. */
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
ZQPIMGR_API int PIMGR_SetKeyValue(PluginDescriptor *plugin, const char *subsection, const char *key, const char *value);
/* Settings write-back at PIMGR_Exit: on (nonzero, the default) or off (0).
 * Off, PIMGR_Exit writes no settings file and does everything else as before
 * (each zqpExit, its events, the unloading): for tools and hosts that must
 * leave every file alone. Kept across PIMGR_Exit. */
ZQPIMGR_API void PIMGR_SetSettingsWriteBack(int on);

/* --- Properties, in memory for as long as the plugin is loaded ------------- */

/* 1 for a valid descriptor (the value is stored under key, replacing any), else 0. */
ZQPIMGR_API int PIMGR_PutPluginProperty(PluginDescriptor *plugin, intptr_t key, intptr_t value);
/* The value under key; 0 when missing or the descriptor is invalid. */
ZQPIMGR_API intptr_t PIMGR_GetPluginProperty(PluginDescriptor *plugin, intptr_t key);
ZQPIMGR_API void PIMGR_DeletePluginProperty(PluginDescriptor *plugin, intptr_t key);

/* --- Beyond the core: version, what happened to each file ------------------
 * None of these changes a message or result of the exports above. */

/* "MAJOR.MINOR.PATCH" of the loaded library, which may be newer than the
 * headers a host was built with (ZQPLUGINMGR_VERSION). */
ZQPIMGR_API const char *PIMGR_GetVersion(void);

/* Event kinds. Every candidate file of a scan or PIMGR_LoadByName gets a
 * LOAD_START before it is opened or read and a LOAD_END with its outcome,
 * after the messages about it; each zqpExit of PIMGR_Exit is framed by
 * EXIT_START and EXIT_END. */
enum {
    PIMGR_EVENT_LOAD_START = 1, /* path set */
    PIMGR_EVENT_LOAD_END = 2,   /* outcome set; plugin set when loaded */
    PIMGR_EVENT_EXIT_START = 3, /* before a plugin's zqpExit; plugin set */
    PIMGR_EVENT_EXIT_END = 4
};
/* What happened to a candidate (LOAD_END). */
enum {
    PIMGR_OUTCOME_NONE = 0,          /* START and EXIT events */
    PIMGR_OUTCOME_LOADED,            /* registered; plugin set */
    PIMGR_OUTCOME_NOT_A_PLUGIN,      /* exports none of the six names: passed over silently */
    PIMGR_OUTCOME_OPEN_FAILED,       /* detail: the system loader's own reason */
    PIMGR_OUTCOME_INCOMPLETE,        /* detail: the missing or invalid names, comma-separated */
    PIMGR_OUTCOME_BAD_UUID,          /* detail: the UUID text as found (NULL when the pointer was) */
    PIMGR_OUTCOME_DUPLICATE_UUID,    /* detail: the path of the plugin that holds the UUID */
    PIMGR_OUTCOME_VETOED,            /* the host's validation callback said no */
    PIMGR_OUTCOME_INIT_FAILED,       /* zqpInit returned 0 */
    PIMGR_OUTCOME_QUARANTINED,       /* stopped the host during its last load (crash journal) */
    PIMGR_OUTCOME_REFUSED_BY_POLICY, /* detail: which rule */
    PIMGR_OUTCOME_NO_MEMORY
};
typedef struct PIMGR_LoadEvent {
    int size;                 /* sizeof(PIMGR_LoadEvent), so the record can grow */
    int kind;                 /* PIMGR_EVENT_... */
    int outcome;              /* PIMGR_OUTCOME_... */
    const char *path;         /* as the loader was given it */
    const char *detail;       /* may be NULL; valid only during the call */
    PluginDescriptor *plugin; /* NULL unless a descriptor exists */
} PIMGR_LoadEvent;
/* Called on the loading thread. It may query the manager but should not load
 * or unload plugins. */
typedef void (*PIMGR_LoadObserver)(const PIMGR_LoadEvent *event, void *user);
/* Sets the one observer for later events; NULL removes it. */
ZQPIMGR_API void PIMGR_SetLoadObserver(PIMGR_LoadObserver observer, void *user);
/* The outcome's stable lower-case identifier, the one pimgr's JSON uses:
 * "none", "loaded", "not_a_plugin", "open_failed", "incomplete", "bad_uuid",
 * "duplicate_uuid", "vetoed", "init_failed", "quarantined",
 * "refused_by_policy", "no_memory"; NULL for a code this version does not
 * know. The text is static: never freed, never changed. */
ZQPIMGR_API const char *PIMGR_GetOutcomeName(int outcome);

/* --- Crash journal ----------------------------------------------------------
 * Remembers the file being loaded (and each plugin during its zqpExit), so
 * that a file that stopped the host (crash, abort, kill, hang ended by the
 * user) is not loaded again until it changes: such a file is reported with
 * "Plugin <path> stopped the host during its last load." and "Plugin <path>
 * not loaded." and the outcome PIMGR_OUTCOME_QUARANTINED. */

/* Uses the journal file at path (created when missing) for later loads and
 * locks it for this process: 1 in use; 0 not (an unusable path or a file that
 * is no journal, held by another running process, or path NULL or empty, which
 * turns the journal off). */
ZQPIMGR_API int PIMGR_SetCrashJournal(const char *path);
/* Lets the quarantined file recorded under exactly this path (NULL: every
 * one) be loaded again: 1 when something was cleared, 0 otherwise. */
ZQPIMGR_API int PIMGR_ClearQuarantine(const char *path);
/* Called for each quarantined file with its path and why it is quarantined;
 * returning 0 stops the walk. */
typedef int (*PIMGR_QuarantineFunc)(const char *path, const char *reason, void *user);
/* Visits the quarantine of the journal in use: the count of entries visited,
 * 0 without a journal. The callback may clear entries; the walk goes on over
 * the entries as they were when it began. */
ZQPIMGR_API int PIMGR_EnumQuarantine(PIMGR_QuarantineFunc func, void *user);

/* --- Load policy, checked before a file is opened --------------------------- */
#define PIMGR_POLICY_DEFAULT 0u
/* POSIX: refuse files, and directories from the scan root down, that are
 * writable by group or others or owned by a user other than root or the
 * effective user ("Plugin <path> not loaded: writable or owned by another
 * user.", outcome PIMGR_OUTCOME_REFUSED_BY_POLICY, detail: the rule broken). */
#define PIMGR_POLICY_TRUSTED_FILES 1u
/* A file whose identity the crash journal does not know (as one that loaded,
 * or was passed over as no plugin) is first mapped and bound in a helper
 * process, without its zqpInit. One that crashes, hangs past the time limit
 * or ends the helper there is quarantined with what happened as the detail
 * ("crashed in the probe: signal 11") and is never mapped by the host; any
 * other file is then loaded as without the flag. Needs a crash journal and a
 * usable helper when set. */
#define PIMGR_POLICY_PROBE_NEW_FILES 2u
/* 1 applied; 0 a flag this platform cannot enforce (TRUSTED_FILES on Windows),
 * PROBE_NEW_FILES without a journal in use or a helper to start, or a flag it
 * does not know, and the policy stays as it was. */
ZQPIMGR_API int PIMGR_SetLoadPolicy(unsigned flags);
/* The probe's helper program: path NULL, the one installed with the library
 * (POSIX: <libexecdir>/zqpluginmgr/zqprobe, built in; Windows: zqprobe.exe
 * beside zqpluginmgr.dll); timeout_ms, the time
 * one file may take there (0: 10000). 1 when the helper can be started, 0
 * not (no file is then probed). */
ZQPIMGR_API int PIMGR_SetProbeHelper(const char *path, unsigned timeout_ms);

/* --- Identity read from the file, before any of its code runs --------------
 * The four identity variables are followed to their strings in the file's
 * bytes, as the loader would set them, without mapping the file. ELF (32- and
 * 64-bit; x86-64, i386, AArch64) and PE (PE32, PE32+; x86, x64, ARM64) files
 * are read on every platform. */

/* Which identity fields a file fixes (PIMGR_FileIdentity.known). */
#define PIMGR_IDENTITY_VENDOR  1u
#define PIMGR_IDENTITY_NAME    2u
#define PIMGR_IDENTITY_UUID    4u
#define PIMGR_IDENTITY_VERSION 8u

typedef struct PIMGR_FileIdentity {
    int size;           /* sizeof(PIMGR_FileIdentity), so the record can grow */
    const char *vendor; /* the strings the four variables point to in the file, NUL-terminated; */
    const char *name;   /* NULL when the file's pointer is null or the field is not known; */
    const char *uuid;   /* valid only during the callback */
    const char *version;
    unsigned known;     /* PIMGR_IDENTITY_* bits: fields whose value the file fixes
                           (a null pointer counts as known) */
    unsigned exports;   /* bit i set: the i-th of the six plugin symbols, in ZQP_SYMBOL_* order
                           (vendor, name, UUID, version, init, exit), is exported */
    const char *format; /* static text, e.g. "ELF 64-bit x86-64", "PE32+ x86-64" */
    int loadable;       /* 1 when this process could map the file (its own format and machine) */
} PIMGR_FileIdentity;

typedef int (*PIMGR_FileIdentityFunc)(const char *path, const PIMGR_FileIdentity *identity, void *user);

/* Reads the file's identity without mapping it or running any of its code, and
 * calls func once with it. 1 when the file is a library of a format the reader
 * knows (func was called), 0 otherwise. */
ZQPIMGR_API int PIMGR_ReadFileIdentity(const char *path, PIMGR_FileIdentityFunc func, void *user);

/* The host's choice before mapping: called for each loadable candidate whose
 * four strings are read from its file (known and non-NULL), before it is
 * mapped or probed, after its UUID text was found valid and not registered.
 * Return 0 to pass it over: it is never mapped, "Plugin <path> not loaded."
 * is reported and the observer sees PIMGR_OUTCOME_VETOED with the detail
 * "before loading". A candidate whose identity the file does not fix whole
 * is not shown here; ValidationFunc still sees it after binding. NULL removes
 * the callback. Affects every later load; kept across PIMGR_Exit. */
typedef int (*PIMGR_CandidateFunc)(const char *path, const PIMGR_FileIdentity *identity, void *user);
ZQPIMGR_API void PIMGR_RegisterCandidateFunc(PIMGR_CandidateFunc func, void *user);

/* --- What the manager reads, without a loaded plugin (for tools) ------------ */

/* The settings file the manager uses for a plugin file at plugin_path: the
 * path with everything from its last '.' replaced by ".ini" (".ini" appended
 * when it has no '.'). Written into buffer with its terminator; returns its
 * length, or, when buffer is NULL or size too small (nothing is written then),
 * the size needed, terminator included. 0 for a NULL plugin_path. */
ZQPIMGR_API size_t PIMGR_GetSettingsFileName(const char *plugin_path, char *buffer, size_t size);
/* Visits, in file order, the entries of the settings file at settings_path
 * that the plugin named plugin_name reads: those of its own section and of
 * its "name.subsection" ones, matched as PIMGR_GetKeyValue finds them (ASCII
 * letter case and blanks around the name aside; of a section or key that
 * stands twice, the first). Each is passed to func as TEXTIO_EnumEntries
 * passes it; func returns 0 to stop. The file is read, never written.
 * Returns the entries visited (the one func stopped at included); 0 for a
 * NULL argument or a file that cannot be read. */
ZQPIMGR_API int PIMGR_EnumPluginSettings(const char *settings_path, const char *plugin_name, TEXTIO_EntryFunc func,
                                         void *user);

#ifdef __cplusplus
}
#endif

#endif
