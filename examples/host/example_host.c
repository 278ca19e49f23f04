/* example_host: loads every plugin below a directory, prints each message the
 * manager sends and the table of registered plugins, then shuts them down.
 *
 *     example_host <plugin directory> [<crash journal> [<probe helper>]]
 *
 * With a crash journal it starts as a host that must not crash: a plugin
 * that crashed it is kept out from the next start on, and with the probe
 * (the helper installed with the library, or the one named) a new file is
 * first tried in a helper process, so that even its first load cannot take
 * the host down. It then lists what is quarantined.
 */
#include <stdio.h>
#include <zqpluginmgr.h>

/* The length of the UTF-8 sequence at text if it encodes a printable
 * character (U+00A0 and above, no surrogate), else 0. */
static int PrintableSequence(const unsigned char *text) {
    unsigned int code = 0;
    int length = text[0] >= 0xF0 ? 4 : text[0] >= 0xE0 ? 3 : text[0] >= 0xC2 ? 2 : 0;
    int i;
    if (length == 0 || text[0] > 0xF4) return 0;
    code = text[0] & (0x7F >> length);
    for (i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i] & 0x3F);
    }
    if (code < 0xA0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
    return length;
}

/* File names and plugin strings are whatever the plugin folder holds: print
 * control characters, C1 controls and stray bytes as \xNN, so that nothing in
 * them can move the cursor, retitle the window or forge a line. Returns the
 * number of characters printed. */
static int PrintText(const char *text) {
    const unsigned char *at = (const unsigned char *)text;
    int printed = 0;
    while (*at != '\0') {
        int length = *at >= 0x80 ? PrintableSequence(at) : (*at >= 0x20 && *at != 0x7F);
        if (length == 0) {
            printed += printf("\\x%02x", *at++);
        } else {
            fwrite(at, 1, (size_t)length, stdout);
            at += length;
            printed += 1;
        }
    }
    return printed;
}

static int PrintMessage(int severity, const char *text) {
    const char *label = severity == 0 ? "notice" : severity == 2 ? "error" : "other";
    printf("[%s] ", label);
    PrintText(text);
    printf("\n");
    return 1;
}

/* One column of the table: the text escaped, then blanks up to width. */
static void PrintColumn(const char *text, int width) {
    int used = PrintText(text);
    for (; used < width; ++used) putchar(' ');
    putchar(' ');
}

static int PrintPlugin(PluginDescriptor *plugin, void *user) {
    char name[64] = "", version[32] = "", vendor[64] = "", uuid[40] = "", file[1024] = "";
    (void)user;
    PIMGR_GetPluginName(plugin, name, (int)sizeof name);
    PIMGR_GetPluginVersion(plugin, version, (int)sizeof version);
    PIMGR_GetPluginVendor(plugin, vendor, (int)sizeof vendor);
    PIMGR_GetPluginUUID(plugin, uuid, (int)sizeof uuid);
    PIMGR_GetPluginFilename(plugin, file, (int)sizeof file);
    printf("  ");
    PrintColumn(name, 10);
    PrintColumn(version, 8);
    PrintColumn(vendor, 14);
    PrintColumn(uuid, 36);
    PrintText(file);
    printf("\n");
    return 1; /* go on with the next plugin */
}

/* The detail of each file kept out, as it happens. */
static void OnLoadEvent(const PIMGR_LoadEvent *event, void *user) {
    (void)user;
    if (event->kind != PIMGR_EVENT_LOAD_END || event->outcome != PIMGR_OUTCOME_QUARANTINED) return;
    printf("[kept out] ");
    PrintText(event->path);
    printf(": ");
    PrintText(event->detail != NULL ? event->detail : "quarantined");
    printf("\n");
}

static int PrintQuarantined(const char *path, const char *reason, void *user) {
    (void)user;
    printf("  ");
    PrintText(path);
    printf(": ");
    PrintText(reason);
    printf("\n");
    return 1;
}

/* Reporter and observer first, so that every start-up message is seen; then
 * the journal, the helper and the policy that needs both. */
static void StartSafely(const char *journal, const char *helper) {
    PIMGR_SetLoadObserver(OnLoadEvent, NULL);
    if (!PIMGR_SetCrashJournal(journal)) {
        printf("No crash journal at ");
        PrintText(journal);
        printf(": plugins load without one.\n");
        return;
    }
    if (PIMGR_SetProbeHelper(helper, 0) && PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES))
        printf("New plugin files are probed first.\n");
    else printf("No probe (the messages above say why): new plugin files are loaded unprobed.\n");
}

int main(int argc, char **argv) {
    /* The manager looks the reporter up by name; it must outlive PIMGR_Exit. */
    static MessageReporter reporter = {{NULL, NULL, NULL}, PrintMessage};

    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s <plugin directory> [<crash journal> [<probe helper>]]\n", argv[0]);
        return 2;
    }
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &reporter);
    if (argc >= 3) StartSafely(argv[2], argc == 4 ? argv[3] : NULL);

    printf("Loading plugins from ");
    PrintText(argv[1]);
    printf("\n");
    /* A plugin that crashes the host must not take with it what was printed
     * before: the lines above say what was set up, the messages why. */
    fflush(stdout);
    PIMGR_Init(NULL, argv[1], 0, 0, 0); /* NULL: the process default memory pool */

    printf("\n%d plugins registered:\n", PIMGR_CountPlugins());
    printf("  %-10s %-8s %-14s %-36s %s\n", "Name", "Version", "Vendor", "UUID", "File");
    PIMGR_EnumPlugins(PrintPlugin, NULL);
    if (argc >= 3) {
        printf("\nQuarantined:\n");
        if (PIMGR_EnumQuarantine(PrintQuarantined, NULL) == 0) printf("  nothing\n");
    }

    printf("\nShutting down.\n");
    PIMGR_Exit(); /* each zqpExit, then each settings file is written */
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, NULL);
    return 0;
}
