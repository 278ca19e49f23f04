// pimgr: a command-line host and inspector for zqpluginmgr plugins, written
// on the public interface only (zqpluginmgr.hpp over the C exports).
#include <CLI/CLI.hpp>

#include "commands.h"

namespace {

using namespace pimgr;

void AddScan(CLI::App &app, ScanOptions &options) {
    CLI::App *scan = app.add_subcommand("scan", "Load every plugin below a directory, as a host's start-up does");
    scan->add_option("DIR", options.directory,
                     "Directory tree to scan (default: the example plugins that come with pimgr)");
    scan->add_flag("--json", options.json, "Print one JSON document instead of text");
    scan->add_flag("--strict", options.strict, "Exit with status 1 when any candidate was rejected");
    scan->footer("Exit status: 0 the scan ran, 1 a candidate was rejected (--strict), 2 usage error.\n");
}

void AddCheck(CLI::App &app, CheckOptions &options) {
    CLI::App *check = app.add_subcommand("check", "Load plugin files one by one and give a verdict on each");
    check->add_option("FILE", options.files, "Plugin files to check")->required();
    check->add_flag("--json", options.json, "Print one JSON document instead of text");
    CLI::Option *isolated = check->add_flag(
        "--isolated", options.isolated, "Load each file in a child process, so that a crash or hang is reported");
    check->add_option("--timeout", options.timeout_seconds, "Seconds a file may take with --isolated (default 10)")
        ->check(CLI::Range(1, 3600))
        ->needs(isolated);
    check->footer("Exit status: 0 every file loaded, 1 a file was rejected, 2 usage error.\n");
}

void AddNew(CLI::App &app, NewOptions &options) {
    CLI::App *create = app.add_subcommand("new", "Write a plugin project that builds and passes pimgr check");
    create->add_option("NAME", options.name, "Plugin name, also its target and file name")->required();
    create->add_option("DIR", options.directory, "Where to write it (default: ./NAME); missing or empty");
    create->add_option("--vendor", options.vendor, "Vendor string of the plugin (default: Unknown Vendor)");
    create->footer("Exit status: 0 written, 1 DIR is taken or could not be written, 2 usage error.\n");
}

// The child's side of check --isolated; not for people, so not in the help.
void AddLoadOne(CLI::App &app, std::string &file) {
    CLI::App *load_one = app.add_subcommand(kLoadOneCommand, "");
    load_one->group("");
    load_one->add_option("FILE", file)->required();
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app("pimgr: host and inspect zqpluginmgr plugins", "pimgr");
    app.require_subcommand(1);
    // Paths such as /tmp/plugins are arguments on every platform, never options.
    app.allow_windows_style_options(false);
    app.footer("Run 'pimgr COMMAND --help' for a command's options.");
    ScanOptions scan;
    CheckOptions check;
    NewOptions create;
    std::string load_one;
    AddScan(app, scan);
    AddCheck(app, check);
    AddNew(app, create);
    AddLoadOne(app, load_one);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &help) {
        return app.exit(help);
    } catch (const CLI::ParseError &error) {
        app.exit(error);
        return kExitUsage;
    }
    if (app.got_subcommand("scan")) return RunScan(scan);
    if (app.got_subcommand("check")) return RunCheck(check);
    if (app.got_subcommand("new")) return RunNew(create);
    return RunLoadOne(load_one);
}
