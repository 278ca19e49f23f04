/* zqdatamgr: settings files and property lists.
 *
 * Threads: a handle or list is used by one thread at a time; different
 * handles are independent.
 * Ownership: whoever reads a settings file frees its handle with
 * TEXTIO_FreeTextFile, and whoever makes a property list frees it with
 * ZQPROP_FreeList. Strings passed in are copied; values come out only as
 * copies into buffers the caller supplies, never as pointers to the
 * service's own text.
 * NULL: every call accepts a NULL handle or list and returns 0 or NULL (or
 * makes a new list, for ZQPROP_PutProp). */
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

/* An INI-style settings file held in memory.
 *
 * Syntax: "[section]" lines, "key=value" lines, and comment lines whose first
 * non-blank character is ';' or '#'; lines end in LF, CRLF or a lone CR.
 * Blanks (spaces, tabs) around section names, keys and values are ignored,
 * and a value in double quotes loses one pair of them, so that it can keep
 * blanks at its ends. There are no comments after values. Section and key
 * names compare ignoring ASCII letter case; where one stands twice, the first
 * counts. Keys before the first section header belong to the section with
 * the empty name, which always exists.
 *
 * A file is written back exactly as it was read (comments, blank lines,
 * lines that are not understood, order, byte-order mark, line endings) except
 * for the lines that calls changed or added. Names passed to the calls are
 * trimmed of blanks like names read from the file.
 *
 * Every call accepts a NULL handle, changes nothing and returns 0. */
typedef struct TextFile *SettingsFile;

/* Reads the file at path. A missing file gives an empty handle whose write
 * creates it; a file that exists but cannot be read whole (or is no regular
 * file) gives NULL, so nothing unread is ever overwritten. NULL or empty path,
 * or out of memory: NULL. The handle keeps its own copy of path. */
ZQDATAMGR_API SettingsFile TEXTIO_ReadFile(const char *path);
/* Copies the value of [section] key into dest (at most capacity-1 characters
 * and a terminator). 1 when the key exists (also when the copy was cut), else
 * 0 with dest untouched. capacity < 1 or a NULL dest: 0, nothing written. */
ZQDATAMGR_API int TEXTIO_GetValue(SettingsFile file, const char *section, const char *key, char *dest, int capacity);
/* Replaces the value of an existing key (the first of that name): 1; 0 when
 * the key is missing or the value cannot be held by the format (a CR or LF
 * in it). Any other value is stored exactly and reads back byte for byte. */
ZQDATAMGR_API int TEXTIO_SetValue(SettingsFile file, const char *section, const char *key, const char *value);
/* Adds an empty section at the end unless it exists: 1 when it exists
 * afterwards (an existing one is left as it is), 0 for a name the format
 * cannot hold (a CR, LF or ']' in it). */
ZQDATAMGR_API int TEXTIO_AddSection(SettingsFile file, const char *section);
/* Adds the key to an existing section, after the section's last key line:
 * 1 added, 0 when the section is missing, the key already exists, or the
 * text cannot be held by the format (an empty key; a CR or LF anywhere; a
 * '=' in the key; a key beginning with ';', '#' or '['). */
ZQDATAMGR_API int TEXTIO_AddKey(SettingsFile file, const char *section, const char *key, const char *value);
/* Writes the contents back to the file that was read, atomically: the file
 * on disk is afterwards the old one or the new one, whole, with the old one's
 * permissions; a symbolic link stays a link to the replaced file. Writes
 * nothing when nothing changed since the read or the last write (no empty
 * file appears for a missing one). flags: 0, anything else is refused.
 * 1 written (or nothing to do), 0 failed, and then the changes stay pending. */
ZQDATAMGR_API int TEXTIO_WriteFile(SettingsFile file, int flags);
/* Releases the handle without writing. NULL: nothing. */
ZQDATAMGR_API void TEXTIO_FreeTextFile(SettingsFile file);

/* Told each entry of TEXTIO_EnumEntries with its section, key and value, each
 * NUL-terminated and valid during the call only; returns 0 to stop. */
typedef int (*TEXTIO_EntryFunc)(const char *section, const char *key, const char *value, void *user);
/* Read only: visits, in file order, the entries TEXTIO_GetValue finds, with
 * the names as the file writes them. section NULL: every section (keys
 * before the first header are in the section ""); else the one section that
 * matches it as TEXTIO_GetValue matches. Of a key or section that stands
 * twice, only the first is visited. func must not change the file. Returns
 * the number of entries visited (the one func stopped at included); 0 for a
 * NULL handle or func. */
ZQDATAMGR_API int TEXTIO_EnumEntries(SettingsFile file, const char *section, TEXTIO_EntryFunc func, void *user);

/* A map of pointer-sized keys to pointer-sized values; keys compare as integers. */
typedef struct PropList *PropertyList;

/* Stores value under key (replacing a present one) and returns the list to
 * use from then on. A NULL list makes a new one. Out of memory: the list as
 * it was (the value not stored), or NULL when none was given. */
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
