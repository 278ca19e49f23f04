/*
 * Records what the manager reports and what the fixture plugins do, so that a test can check it
 * afterwards. CaptureMessages() and InstallRecorder() register interface objects whose callbacks
 * append to the lists behind Messages() and Events(), then call the test's hook if one is set.
 * Lists and hooks are shared by the whole process, and nothing here empties the lists, so a test
 * that needs a fresh start clears them itself.
 */
#include "zqtest.h"

#include <fstream>
#include <sstream>

namespace zqtest {
namespace {

std::function<void(int, const std::string &)> g_message_hook;
InitHook g_init_hook;
ExitHook g_exit_hook;

int RecordMessage(int severity, const char *text) {
    Messages().push_back({severity, text != nullptr ? text : "<null>"});
    if (g_message_hook) g_message_hook(severity, text != nullptr ? text : "");
    return 1;
}

MessageReporter g_reporter = {{nullptr, nullptr, nullptr}, RecordMessage};

int RecordInit(const char *tag, PluginDescriptor *self, intptr_t arg1, intptr_t arg2) {
    Events().push_back(std::string("init:") + tag);
    // The event is logged before the hook runs, so a hook already finds its own call in Events().
    // Without a hook the result is 1.
    return g_init_hook ? g_init_hook(tag, self, arg1, arg2) : 1;
}

void RecordExit(const char *tag, PluginDescriptor *self) {
    Events().push_back(std::string("exit:") + tag);
    if (g_exit_hook) g_exit_hook(tag, self);
}

FixtureRecorder g_recorder = {RecordInit, RecordExit};

int CollectName(PluginDescriptor *plugin, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(NameOf(plugin));
    return 1;
}

}  // namespace

void CaptureMessages() { VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &g_reporter); }

std::vector<Message> &Messages() {
    static std::vector<Message> messages;
    return messages;
}

void OnMessage(std::function<void(int, const std::string &)> hook) { g_message_hook = std::move(hook); }

std::string FixturePath(const std::string &name) { return std::string(ZQ_FIXTURE_DIR) + "/" + name + ".dll"; }

void InstallRecorder(InitHook init, ExitHook exit) {
    // Both hooks are replaced on each call, so InstallRecorder() without arguments removes those
    // of an earlier test.
    g_init_hook = std::move(init);
    g_exit_hook = std::move(exit);
    VI_RegisterInterface(FIXTURE_RECORDER_INTERFACE, &g_recorder);
}

std::vector<std::string> &Events() {
    static std::vector<std::string> events;
    return events;
}

std::string NameOf(PluginDescriptor *plugin) {
    char name[2048];
    return PIMGR_GetPluginName(plugin, name, sizeof name) ? std::string(name) : std::string();
}

std::vector<std::string> RegisteredNames() {
    std::vector<std::string> names;
    PIMGR_EnumPlugins(CollectName, &names);
    return names;
}

std::string ReadFile(const std::filesystem::path &path) {
    // Binary, so that "\r\n" reaches the test unchanged on Windows too.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void WriteFile(const std::filesystem::path &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

}  // namespace zqtest
