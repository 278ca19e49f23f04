/* example_host: loads every plugin below a directory, prints each message the
 * manager sends and the table of registered plugins, then shuts them down.
 *
 *     example_host <plugin directory>
 */
#include <stdio.h>
#include <zqpluginmgr.h>

static int PrintMessage(int severity, const char *text) {
    const char *label = severity == 0 ? "notice" : severity == 2 ? "error" : "other";
    printf("[%s] %s\n", label, text);
    return 1;
}

static int PrintPlugin(PluginDescriptor *plugin, void *user) {
    char name[64] = "", version[32] = "", vendor[64] = "", uuid[40] = "", file[1024] = "";
    (void)user;
    PIMGR_GetPluginName(plugin, name, (int)sizeof name);
    PIMGR_GetPluginVersion(plugin, version, (int)sizeof version);
    PIMGR_GetPluginVendor(plugin, vendor, (int)sizeof vendor);
    PIMGR_GetPluginUUID(plugin, uuid, (int)sizeof uuid);
    PIMGR_GetPluginFilename(plugin, file, (int)sizeof file);
    printf("  %-10s %-8s %-14s %-36s %s\n", name, version, vendor, uuid, file);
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

    printf("Loading plugins from %s\n", argv[1]);
    PIMGR_Init(NULL, argv[1], 0, 0, 0); /* NULL: the process default memory pool */

    printf("\n%d plugins registered:\n", PIMGR_CountPlugins());
    printf("  %-10s %-8s %-14s %-36s %s\n", "Name", "Version", "Vendor", "UUID", "File");
    PIMGR_EnumPlugins(PrintPlugin, NULL);

    printf("\nShutting down.\n");
    PIMGR_Exit(); /* each zqpExit, then each settings file is written */
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, NULL);
    return 0;
}
