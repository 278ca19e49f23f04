/* example_host: loads every plugin below a directory, prints each message the
 * manager sends and the table of registered plugins, then shuts them down.
 *
 *     example_host <plugin directory>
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

int main(int argc, char **argv) {
    /* The manager looks the reporter up by name; it must outlive PIMGR_Exit. */
    static MessageReporter reporter = {{NULL, NULL, NULL}, PrintMessage};

    if (argc != 2) {
        fprintf(stderr, "usage: %s <plugin directory>\n", argv[0]);
        return 2;
    }
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &reporter);

    printf("Loading plugins from ");
    PrintText(argv[1]);
    printf("\n");
    PIMGR_Init(NULL, argv[1], 0, 0, 0); /* NULL: the process default memory pool */

    printf("\n%d plugins registered:\n", PIMGR_CountPlugins());
    printf("  %-10s %-8s %-14s %-36s %s\n", "Name", "Version", "Vendor", "UUID", "File");
    PIMGR_EnumPlugins(PrintPlugin, NULL);

    printf("\nShutting down.\n");
    PIMGR_Exit(); /* each zqpExit, then each settings file is written */
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, NULL);
    return 0;
}
