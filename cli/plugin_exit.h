// scan, check and info (without --isolated) run plugin code in pimgr's own
// process. A plugin that ends the process there, with exit or quick_exit,
// would end pimgr with the plugin's status, 0 as likely as not, and without
// a verdict: so while plugin code may run, pimgr says on standard error that
// a plugin ended it and ends with status 1 instead.
#ifndef PIMGR_PLUGIN_EXIT_H
#define PIMGR_PLUGIN_EXIT_H

#include <string>

namespace pimgr {

// Arms the report for this process. pimgr's own commands call it; the child
// of an isolated run does not, since its parent says how it ended.
void ReportPluginExits();

// The span in which plugin code may run: command is "scan", "check" or
// "info", what the work as people read it ("loading FILE", "scanning DIR").
class PluginCodeSpan {
public:
    PluginCodeSpan(const char *command, const std::string &what);
    ~PluginCodeSpan();
    PluginCodeSpan(const PluginCodeSpan &) = delete;
    PluginCodeSpan &operator=(const PluginCodeSpan &) = delete;
};

// The step running now within the span ("loading FILE", "shutting down
// FILE"), already made visible; empty to say no more than the span.
void NotePluginStep(const std::string &step);

}  // namespace pimgr

#endif
