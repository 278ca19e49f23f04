/*
 * Turns a process end inside a PluginCodeSpan into a message and a failing status. The span sets
 * the command name that arms the handler, and NotePluginStep sharpens the wording; outside a span
 * both do nothing.
 */
#include "plugin_exit.h"

#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "system.h"

namespace pimgr {

namespace {

const char *g_command = nullptr;  // set while a span lasts
std::string g_span;
std::string g_step;

void SayPluginEndedPimgr() {
    if (g_command == nullptr) return;
    const std::string &doing = g_step.empty() ? g_span : g_step;
    std::fprintf(stderr, "pimgr %s: a plugin ended pimgr while %s (it called exit or quick_exit)\n", g_command,
                 doing.c_str());
    std::fflush(stderr);
    // _Exit replaces the plugin's status and runs no further exit handlers.
    std::_Exit(kExitRejected);
}

}  // namespace

void ReportPluginExits() { AtProcessEnd(&SayPluginEndedPimgr); }

PluginCodeSpan::PluginCodeSpan(const char *command, const std::string &what) {
    g_command = command;
    g_span = what;
    g_step.clear();
}

PluginCodeSpan::~PluginCodeSpan() {
    g_command = nullptr;
    g_step.clear();
}

void NotePluginStep(const std::string &step) {
    if (g_command != nullptr) g_step = step;
}

}  // namespace pimgr
