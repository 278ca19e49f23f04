/* example_say.h: lets an example plugin speak through the message reporter
 * that the host publishes, the same channel the manager reports on. */
#ifndef EXAMPLE_SAY_H
#define EXAMPLE_SAY_H

#include <zqruntime.h>

static void ExampleSay(const char *text) {
    void *found = NULL;
    const MessageReporter *reporter;
    if (!VI_QueryInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &found)) return;
    reporter = (const MessageReporter *)found;
    if (reporter->Report != NULL) reporter->Report(0, text);
}

#endif
