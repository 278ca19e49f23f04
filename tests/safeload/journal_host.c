/* A host for the crash-journal tests, run as a process of its own:
 *   journal_host <journal> <plugin directory> [clear] [nested=<path>]
 *                [cd=<directory>] [cd-before-exit=<directory>] [probe=<helper>] [list]
 * prints the journal's result, every message (flushed at once, so that a
 * crash keeps what came before it), the outcome of each quarantined file
 * (and on the next line its detail), and "done" after PIMGR_Exit. With
 * "clear" it clears the quarantine first; "nested=<path>" is the file a
 * crashing fixture loads before it crashes; "cd=" changes the working
 * directory before anything else, "cd-before-exit=" between the scan and
 * PIMGR_Exit; "probe=" sets that helper (the one
 * installed with the library when nothing follows the "=") with a time
 * limit of three seconds (room for a loaded machine, short for the hanging
 * fixture) and the probe policy; "list" prints the quarantine after
 * PIMGR_Exit as "entry <path> | <reason>". */
#include <stdio.h>
#include <string.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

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
        printf("because %s\n", event->detail != 0 ? event->detail : "(none)");
        fflush(stdout);
    }
}

static MessageReporter reporter = {{0, 0, 0}, Print};

static int PrintEntry(const char *path, const char *reason, void *user) {
    (void)user;
    printf("entry %s | %s\n", path, reason);
    return 1;
}

/* No directory: nothing to do. */
static int ChangeDirectory(const char *directory) {
    if (directory == 0) return 1;
#if defined(_WIN32)
    return SetCurrentDirectoryA(directory) != 0;
#else
    return chdir(directory) == 0;
#endif
}

static const char *Option(int argc, char **argv, const char *name) {
    size_t length = strlen(name);
    for (int i = 3; i < argc; ++i) {
        if (strncmp(argv[i], name, length) == 0) return argv[i] + length;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
#if defined(_WIN32)
    /* A crash ends the process at once, without a dialog or a debugger. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#endif
    if (!ChangeDirectory(Option(argc, argv, "cd="))) return 3;
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &reporter);
    PIMGR_SetLoadObserver(PrintQuarantined, 0);
    printf("journal %d\n", PIMGR_SetCrashJournal(argv[1]));
    if (Option(argc, argv, "probe=") != 0) {
        const char *helper = Option(argc, argv, "probe=");
        printf("helper %d\n", PIMGR_SetProbeHelper(helper[0] != '\0' ? helper : 0, 3000));
        printf("policy %d\n", PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES));
    }
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "clear") == 0) printf("cleared %d\n", PIMGR_ClearQuarantine(0));
        if (strncmp(argv[i], "nested=", 7) == 0) VI_RegisterInterface(FIXTURE_NESTED_LOAD_INTERFACE, argv[i] + 7);
    }
    fflush(stdout);
    PIMGR_Init(0, argv[2], 0, 0, 0);
    if (!ChangeDirectory(Option(argc, argv, "cd-before-exit="))) return 3;
    PIMGR_Exit();
    if (Option(argc, argv, "list") != 0) PIMGR_EnumQuarantine(PrintEntry, 0);
    printf("done\n");
    return 0;
}
