/* zqdatamgr: settings files and property lists. */
#ifndef ZQDATAMGR_H
#define ZQDATAMGR_H

#include "zqessential.h"

#if defined(ZQDATAMGR_BUILDING)
#define ZQDATAMGR_API ZQ_EXPORT_DECL
#else
#define ZQDATAMGR_API ZQ_IMPORT_DECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An INI-style settings file held in memory. Every call accepts a NULL
 * handle, changes nothing and returns 0. */
typedef struct TextFile *SettingsFile;

/* Reads the file at path. A missing file gives an empty handle whose write
 * creates it; a file that exists but cannot be read gives NULL, so nothing
 * unread is ever overwritten. The handle keeps its own copy of path. */
ZQDATAMGR_API SettingsFile TEXTIO_ReadFile(const char *path);
/* Copies the value of [section] key into dest (at most capacity-1 characters
 * and a terminator). 1 when the key exists (also when the copy was cut), else
 * 0. capacity < 1 or a NULL dest: 0, nothing written. */
ZQDATAMGR_API int TEXTIO_GetValue(SettingsFile file, const char *section, const char *key, char *dest,
                                  int capacity);
/* Replaces the value of an existing key: 1; 0 when the key is missing or the
 * value cannot be held by the format (CR or LF). */
ZQDATAMGR_API int TEXTIO_SetValue(SettingsFile file, const char *section, const char *key, const char *value);
/* Adds an empty section at the end unless it exists: 1 when it exists
 * afterwards, 0 for a name the format cannot hold. */
ZQDATAMGR_API int TEXTIO_AddSection(SettingsFile file, const char *section);
/* Adds the key to an existing section: 1 added, 0 when the section is missing,
 * the key already exists, or the text cannot be held by the format. */
ZQDATAMGR_API int TEXTIO_AddKey(SettingsFile file, const char *section, const char *key, const char *value);
/* Writes the contents back to the file that was read, atomically: the file
 * on disk is afterwards the old one or the new one, whole. Writes nothing when
 * nothing changed since the read. flags: 0. 1 ok (or nothing to do), 0 failed. */
ZQDATAMGR_API int TEXTIO_WriteFile(SettingsFile file, int flags);
/* Releases the handle without writing. NULL: nothing. */
ZQDATAMGR_API void TEXTIO_FreeTextFile(SettingsFile file);

/* A map of pointer-sized keys to pointer-sized values; keys compare as integers. */
typedef struct PropList *PropertyList;

/* Stores value under key (replacing a present one) and returns the list to
 * use from then on. A NULL list makes a new one. NULL when out of memory. */
ZQDATAMGR_API PropertyList ZQPROP_PutProp(PropertyList list, intptr_t key, intptr_t value);
/* The value under key; missing key or NULL list: 0. */
ZQDATAMGR_API intptr_t ZQPROP_GetProp(PropertyList list, intptr_t key);
/* 1 removed, 0 absent. The list stays valid, also when empty. */
ZQDATAMGR_API int ZQPROP_DeleteProp(PropertyList list, intptr_t key);
/* Number of properties; NULL list: 0. */
ZQDATAMGR_API int ZQPROP_GetNumProps(PropertyList list);
/* Frees the list. NULL: nothing. */
ZQDATAMGR_API void ZQPROP_FreeList(PropertyList list);

#ifdef __cplusplus
}
#endif

#endif
