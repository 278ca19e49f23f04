/* zqruntime: published interfaces, the message reporter record, separators.
 *
 * Threads: the table of published interfaces is process-wide and unguarded:
 * publish, withdraw and look up from one thread at a time.
 * Ownership: names are copied; an interface is not, so it must stay valid for
 * as long as it is published (and longer for the message reporter, which the
 * plugin manager keeps once found). Nothing here allocates for the caller.
 * NULL: a NULL or empty name, and a NULL result pointer, are refused (0); a
 * NULL interface withdraws the name; a NULL path is left alone. */
#ifndef ZQRUNTIME_H
#define ZQRUNTIME_H

#include "zqessential.h"

#if defined(ZQRUNTIME_BUILDING)
#define ZQRUNTIME_API ZQ_EXPORT_DECL
#else
#define ZQRUNTIME_API ZQ_IMPORT_DECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a host publishes under ZQ_MESSAGE_REPORTER_INTERFACE to receive the
 * plugin manager's messages. Report gets a severity (0 notice, 2 error) and
 * the text, which is valid only during the call. */
typedef struct MessageReporter {
    void *reserved[3];                             /* the runtime's own members; never read by the manager */
    int (*Report)(int severity, const char *text); /* may be NULL */
} MessageReporter;

#define ZQ_MESSAGE_REPORTER_INTERFACE "MessageReporterInterface"

/* Publishes iface under name (the name is copied; iface is not). A NULL iface
 * withdraws the name. 1 ok, 0 not (NULL or empty name, out of memory). */
ZQRUNTIME_API int VI_RegisterInterface(const char *name, void *iface);
/* Nonzero and *result set when name is published; else 0 and *result untouched. */
ZQRUNTIME_API int VI_QueryInterface(const char *name, void **result);
/* Rewrites the separators of path in place; never lengthens it. Mode 1 gives
 * the form the platform's library loader takes ('/' on POSIX, '\\' on
 * Windows); any other mode gives the '/' form. NULL path: nothing. */
ZQRUNTIME_API void FILE_FixSeparator(char *path, int mode);

#ifdef __cplusplus
}
#endif

#endif
