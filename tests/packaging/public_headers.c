/* Every public header, used from strict C11 (and from C++17 through
 * public_headers.cpp) with -pedantic and warnings as errors, calling into
 * each of the four libraries through its header. */
#include <zqdatamgr.h>
#include <zqessential.h>
#include <zqplugin.h>
#include <zqpluginmgr.h>
#include <zqruntime.h>

#include <stdio.h>

/* Failures are only counted, so the checks after a failed one still run; main turns a nonzero
   count into exit status 1. */
static int failures;

static void Check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

static void CheckEssential(void) {
    MemoryPool pool = ZQMEMMGR_CreatePool("public headers");
    /* The cast is for C++, which does not convert void * implicitly and compiles this same source
       through public_headers.cpp. */
    unsigned char *block = (unsigned char *)ZQMEMMGR_AllocZ(pool, 16);
    /* Looks at the first and last of the 16 bytes, and at neither when block is NULL. */
    Check(block != NULL && block[0] == 0 && block[15] == 0, "ZQMEMMGR_AllocZ gives a zero-filled block");
    Check(ZQMEMMGR_LiveBlocks(pool) == 1, "the pool counts the block");
    ZQMEMMGR_Free(pool, block);
    Check(ZQMEMMGR_LiveBlocks(pool) == 0, "the pool counts the free");
    ZQMEMMGR_DestroyPool(pool);
}

static void CheckRuntime(void) {
    /* Only the address of marker matters: the query must give back this very pointer. Being
       static, it stays valid for as long as the program runs. */
    static int marker;
    void *found = NULL;
    Check(VI_RegisterInterface("PublicHeadersInterface", &marker) == 1, "VI_RegisterInterface publishes");
    Check(VI_QueryInterface("PublicHeadersInterface", &found) != 0 && found == &marker,
          "VI_QueryInterface finds what was published");
    VI_RegisterInterface("PublicHeadersInterface", NULL);
}

static void CheckDatamgr(void) {
    /* Given no list, the call returns the one holding the value; lookup and free both depend on
       keeping that result. */
    PropertyList list = ZQPROP_PutProp(NULL, 7, 42);
    Check(list != NULL && ZQPROP_GetProp(list, 7) == 42, "ZQPROP_PutProp keeps the value");
    ZQPROP_FreeList(list);
}

/* Expects a manager with nothing loaded, so a load added to main must come after this call. */
static void CheckManager(void) {
    Check(PIMGR_CountPlugins() == 0, "no plugin before any load");
    Check(PIMGR_GetPluginByName("none") == NULL, "PIMGR_GetPluginByName finds nothing");
    Check(PIMGR_IsAPlugin(NULL) == 0, "NULL is not a plugin");
}

int main(void) {
    CheckEssential();
    CheckRuntime();
    CheckDatamgr();
    CheckManager();
    if (failures == 0) printf("public headers: ok\n");
    return failures == 0 ? 0 : 1;
}
