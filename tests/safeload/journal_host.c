/* A host for the crash-journal tests, run as a process of its own:
 *   journal_host <journal> <plugin directory> [clear] [nested=<path>]
 * prints the journal's result, every message (flushed at once, so that a
 * crash keeps what came before it), the outcome of each quarantined file,
 * and "done" after PIMGR_Exit. With "clear" it clears the quarantine first;
 * "nested=<path>" is the file a crashing fixture loads before it crashes. */
#include <stdio.h>
#include <string.h>

#include "fixture_recorder.h"
#include "zqpluginmgr.h"

#if defined(_WIN32)
#include <windows.h>
#endif

static int Print(int severity, const char *text) {
    printf("[%d] %s\n", severity, text);
    fflush(stdout);
    return 1;
}

static void PrintQuarantined(const PIMGR_LoadEvent *event, void *user) {
    (void)user;
    if (event->kind == PIMGR_EVENT_LOAD_END && event->outcome == PIMGR_OUTCOME_QUARANTINED) {
        printf("quarantined %s\n", event->path);
        fflush(stdout);
    }
}

static MessageReporter reporter = {{0, 0, 0}, Print};

int main(int argc, char **argv) {
    if (argc < 3) return 2;
#if defined(_WIN32)
    /* A crash ends the process at once, without a dialog or a debugger. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#endif
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &reporter);
    PIMGR_SetLoadObserver(PrintQuarantined, 0);
    printf("journal %d\n", PIMGR_SetCrashJournal(argv[1]));
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "clear") == 0) printf("cleared %d\n", PIMGR_ClearQuarantine(0));
        if (strncmp(argv[i], "nested=", 7) == 0) VI_RegisterInterface(FIXTURE_NESTED_LOAD_INTERFACE, argv[i] + 7);
    }
    fflush(stdout);
    PIMGR_Init(0, argv[2], 0, 0, 0);
    PIMGR_Exit();
    printf("done\n");
    return 0;
}
