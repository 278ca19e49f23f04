/* zqessential: memory pools and pointer arrays.
 *
 * Every block handed out is zero-filled. A pool counts its live blocks so
 * that hosts and tests can see leaks; destroying a pool releases whatever is
 * still live in it. The NULL pool stands for the process default pool.
 *
 * Threads: nothing is guarded. A pool, and every array using it, is used by
 * one thread at a time; the default pool is shared by the whole process.
 * Ownership: a block belongs to its pool until ZQMEMMGR_Free or the pool's
 * destruction, whichever comes first; whoever allocated it frees it. An array
 * holds its items' pointers only, never what they point to.
 * NULL: the NULL pool is the default pool; a NULL block or array makes a call
 * do nothing and return 0 or NULL. */
#ifndef ZQESSENTIAL_H
#define ZQESSENTIAL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZQ_EXPORT_DECL __declspec(dllexport)
#define ZQ_IMPORT_DECL __declspec(dllimport)
#else
#define ZQ_EXPORT_DECL __attribute__((visibility("default")))
#define ZQ_IMPORT_DECL
#endif

#if defined(ZQESSENTIAL_BUILDING)
#define ZQESSENTIAL_API ZQ_EXPORT_DECL
#else
#define ZQESSENTIAL_API ZQ_IMPORT_DECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque pool handle; NULL stands for the process default pool. */
typedef struct ZQMemoryPool *MemoryPool;

/* A new, empty pool. name may be NULL and is copied. NULL when out of memory. */
ZQESSENTIAL_API MemoryPool ZQMEMMGR_CreatePool(const char *name);
/* Releases every block still live in the pool, then the pool. NULL: nothing. */
ZQESSENTIAL_API void ZQMEMMGR_DestroyPool(MemoryPool pool);
/* A zero-filled block of at least size bytes, aligned for any type; NULL when
 * none can be had. The block stays valid until freed or its pool destroyed. */
ZQESSENTIAL_API void *ZQMEMMGR_AllocZ(MemoryPool pool, size_t size);
/* Returns a block to the pool it came from. NULL block: nothing. */
ZQESSENTIAL_API void ZQMEMMGR_Free(MemoryPool pool, void *block);
/* Blocks allocated from the pool and not yet freed. */
ZQESSENTIAL_API size_t ZQMEMMGR_LiveBlocks(MemoryPool pool);

/* A growable array of pointers, with its memory from one pool. */
typedef struct PtrArray PtrArray;

/* NULL when out of memory. */
ZQESSENTIAL_API PtrArray *PtrArrayNew(MemoryPool pool);
/* Adds item at the end: 1 appended, 0 not (NULL array, out of memory). */
ZQESSENTIAL_API int PtrArrayAppend(PtrArray *array, void *item);
/* Number of items; NULL array: 0. */
ZQESSENTIAL_API int PtrArrayLength(const PtrArray *array);
/* Item at index (0 is the oldest); NULL array or index out of range: NULL. */
ZQESSENTIAL_API void *PtrArrayGet(const PtrArray *array, int index);
/* Removes the item and closes the gap, keeping order: 1 removed, 0 index out of range. */
ZQESSENTIAL_API int PtrArrayRemove(PtrArray *array, int index);
/* Frees the array only, not what its items point to. NULL: nothing. */
ZQESSENTIAL_API void PtrArrayFree(PtrArray *array);

#ifdef __cplusplus
}
#endif

#endif
