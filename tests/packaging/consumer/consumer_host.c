/* A tiny host built against the installed package: it needs zqpluginmgr.h
 * (which brings zqessential.h and zqruntime.h) and zqdatamgr.h, and calls
 * into each of the four libraries. Prints "consumer: ok" when all is well. */
#include <stdio.h>
#include <string.h>
#include <zqdatamgr.h>
#include <zqpluginmgr.h>

#define MISSING_PLUGIN "no-such-directory/missing.dll"

static char last_message[256];
static int last_severity = -1;

static int Remember(int severity, const char *text) {
    last_severity = severity;
    snprintf(last_message, sizeof last_message, "%s", text);
    return 1;
}

int main(void) {
    static MessageReporter reporter = {{NULL, NULL, NULL}, Remember};
    MemoryPool pool = ZQMEMMGR_CreatePool("consumer");
    PropertyList list = ZQPROP_PutProp(NULL, 1, 2);
    int ok = pool != NULL && ZQPROP_GetProp(list, 1) == 2;

    ZQPROP_FreeList(list);
    ok = ok && VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &reporter);
    ok = ok && PIMGR_LoadByName(MISSING_PLUGIN) == 0 && PIMGR_CountPlugins() == 0;
    ok = ok && last_severity == 2 && strcmp(last_message, "Plugin <" MISSING_PLUGIN "> not loaded.") == 0;
    printf("last message: [%d] %s\n", last_severity, last_message);

    PIMGR_Exit();
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, NULL);
    ZQMEMMGR_DestroyPool(pool);
    printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
