// pimgr: a command-line host and inspector for zqpluginmgr plugins, written
// on the public interface only (zqpluginmgr.hpp over the C exports).
#include <cerrno>
#include <cstring>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "plugin_exit.h"
#include "report.h"
#include "system.h"

namespace {

using namespace pimgr;

// Each entry feeds the usage text, the one-line summaries and pimgr help COMMAND. The name is a
// key as well as a label: Help passes it to get_subcommand, which throws for a name the parser
// does not have, so each entry but "help" needs an AddCommand call with the same spelling. The
// arguments are display text; what is really accepted is set by the Add functions below.
struct Command {
    const char *name, *arguments, *summary;
};

// The commands for people, in the order the usage lists them.
const Command kCommands[] = {
    {"scan", "[DIR]", "Load every plugin below a directory, as a host's start-up does"},
    {"check", "FILE...", "Load plugin files one by one and give a verdict on each"},
    {"info", "FILE|NAME [DIR]", "Show one plugin: identity, file, settings file and settings"},
    {"list", "[DIR]", "List the plugin files below a directory with the identity read from each, running none"},
    {"new", "NAME [DIR]", "Write a plugin project that builds and passes pimgr check"},
    {"quarantine", "[--clear [FILE]]", "List the files kept out of scans since they stopped one, or let them in"},
    {"help", "[COMMAND]", "Show the help of pimgr or of one command"},
};

// Compares contents, not pointers, by way of std::string. The reference stays valid for the whole
// run because the table is static.
const Command &Described(const char *name) {
    for (const auto &command : kCommands) {
        if (std::string(command.name) == name) return command;
    }
    // A name that is not in the table gets the first entry, so a command added without a table
    // line would show scan's summary instead of failing.
    return kCommands[0];
}

std::string Usage() {
    // RunPimgr cuts this text at "Commands:" to make the help footer. If that word is changed here
    // and not there, find returns npos and substr throws at every start.
    std::string text =
        "Usage: pimgr [--color=auto|always|never] COMMAND [ARGUMENTS]\n       pimgr --version\n\n"
        "Commands:\n";
    for (const auto &command : kCommands) {
        std::string call = std::string(command.name) + " " + command.arguments;
        // Summaries start in a common column: the call is padded to 24 characters, but with two
        // spaces at least. "scan [DIR]" has 10 characters and grows to 24; "quarantine [--clear
        // [FILE]]" has 27 and grows to 29, so its summary starts five columns further right.
        call.resize(std::max<std::size_t>(call.size() + 2, 24), ' ');
        text += "  " + call + command.summary + "\n";
    }
    return text + "\nRun 'pimgr help COMMAND' for a command's options.\n";
}

// The help lists the commands once, with their arguments, in the footer
// (Usage); the parser's own list of them stays out of it.
CLI::App *AddCommand(CLI::App &app, const char *name) {
    CLI::App *command = app.add_subcommand(name, Described(name).summary);
    // What the command does not know is collected in remaining() instead of ending the parse,
    // which lets Leftovers word the error.
    command->allow_extras();
    command->group("");
    return command;
}

// Whole seconds, said so when the value is anything else.
CLI::Validator WholeSeconds() {
    // CLI11 takes an empty string from the validator as acceptance and any other string as the
    // error to show. "SECONDS" is the description that appears in the help.
    return CLI::Validator(
        [](std::string &text) {
            std::size_t used = 0;
            long value = 0;
            try {
                // Throws for text without a leading number and for one too large for a long; both
                // exceptions derive from std::exception.
                value = std::stol(text, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            // stol stops at the first character that is no digit, so the count of characters used
            // must cover the whole text: "10s" gives value 10 but uses 2 of 3 characters, and
            // "1.5" uses 1 of 3. For empty text the count 0 equals the length, which is why 0 is
            // refused separately.
            if (used != text.size() || used == 0 || value < 1 || value > 3600) {
                return "needs whole seconds from 1 to 3600, not '" + text + "'";
            }
            return std::string();
        },
        "SECONDS");
}

// scan's --isolated with its help, and --timeout, which only --isolated takes.
void AddIsolation(CLI::App *command, bool &isolated, int &timeout_seconds, const char *isolated_help,
                  const char *timeout_help) {
    // The flag's pointer is kept because needs() ties --timeout to it: --timeout without
    // --isolated is then a parse error, not a value silently ignored.
    CLI::Option *flag = command->add_flag("--isolated", isolated, isolated_help);
    command->add_option("--timeout", timeout_seconds, timeout_help)->check(WholeSeconds())->needs(flag);
}

// check and info load each file in a child by default: --in-process keeps it
// in pimgr's own (for a debugger), --isolated looks at quarantined files too,
// and --timeout limits each child.
void AddChildOptions(CLI::App *command, ChildOptions &options, const char *isolated_help) {
    // Created first because the other two options exclude it. CLI11 records an exclusion on both
    // sides, so the order on the command line does not matter. Unlike scan, --timeout does not
    // need --isolated here, as a child is the default.
    CLI::Option *in_process =
        command->add_flag("--in-process", options.in_process,
                          "Load in pimgr's own process, for a debugger: a crash or hang there ends or holds pimgr");
    command->add_flag("--isolated", options.isolated, isolated_help)->excludes(in_process);
    command
        ->add_option("--timeout", options.timeout_seconds,
                     "Seconds a file may take to load or shut down in its child process (default 10)")
        ->check(WholeSeconds())
        ->excludes(in_process);
}

// Only binds options to fields; nothing is written to them until app.parse runs, and a field whose
// option is not given keeps the default it has in ScanOptions.
void AddScan(CLI::App &app, ScanOptions &options) {
    CLI::App *scan = AddCommand(app, "scan");
    scan->add_option("DIR", options.directory,
                     "Directory tree to scan (default: the example plugins that come with pimgr)");
    scan->add_flag("--json", options.json, "Print one JSON document instead of text");
    scan->add_flag("--read-only", options.read_only,
                   "Leave every file alone: plugins are shut down, but their settings are not written, "
                   "and no crash journal is kept");
    scan->add_flag("--names", options.names_only, "Print only the names of the registered plugins, one a line");
    // Any other word, or one of these in another letter case, fails the parse, so RunScan sees no
    // order beyond these three from the command line.
    scan->add_option("--sort", options.sort, "Order of the table: load (default), name or path")
        ->check(CLI::IsMember({"load", "name", "path"}));
    CLI::Option *verbose = scan->add_flag(
        "--verbose", options.verbose,
        "Name each file before it is loaded and say what became of it, libraries that are no plugin too");
    scan->add_flag("--quiet", options.quiet, "Print only the problems and the summary line")->excludes(verbose);
    scan->add_flag("--no-journal", options.no_journal, "Keep no crash journal (see pimgr quarantine)");
    scan->add_flag("--no-probe", options.no_probe,
                   "Load files the journal does not know without trying them in the probe helper first");
    AddIsolation(scan, options.isolated, options.timeout_seconds,
                 "Scan in a child process; a file that crashes or hangs it is reported and the scan goes on",
                 "Seconds one file may take to load or shut down with --isolated (default 10)");
    // Has to stay registered: otherwise --strict would be left over after parsing and be refused
    // as an unknown option.
    scan->add_flag("--strict", options.strict, "Accepted for old scripts: status 1 on a rejection is the default now");
    scan->footer(
        "Like a host, scan writes the settings files its plugins change at shutdown; --read-only does not.\n"
        "The crash journal ($XDG_STATE_HOME/pimgr/journal, else ~/.local/state/pimgr/journal;\n"
        "%LOCALAPPDATA%\\pimgr\\journal on Windows) keeps a file that stopped a scan out of the next ones\n"
        "until it changes: see pimgr quarantine.\n"
        "With the journal, a file it does not know is first mapped in the probe helper (zqprobe), where a\n"
        "crash or hang quarantines it instead of ending the scan. The line \"Probe: on (HELPER)\" or\n"
        "\"Probe: off (REASON)\" before the first file says which (\"probe\" in --json). The environment\n"
        "variable PIMGR_PROBE_HELPER names another helper than the one installed with the library;\n"
        "--no-probe turns the probe off.\n"
        "Exit status: 0 every candidate loaded (libraries that are no plugin aside), 1 a candidate was\n"
        "rejected, crashed or hung (or the output could not be written), 2 usage error.\n");
}

void AddCheck(CLI::App &app, CheckOptions &options) {
    CLI::App *check = AddCommand(app, "check");
    // At least one FILE is needed, or the parse fails. The parser does not look at the files
    // themselves, so a path that does not exist still reaches RunCheck.
    check->add_option("FILE", options.files, "Plugin files to check")->required();
    check->add_flag("--json", options.json, "Print one JSON document instead of text");
    AddChildOptions(check, options.child, "Load a file that scans keep out (see pimgr quarantine) too, in its child");
    check->footer(
        "Each file is loaded in a child process of its own, so that a crash or hang is reported as the\n"
        "file's verdict. check never writes a file: plugins are shut down, but their settings are not\n"
        "written, and no crash journal is kept. A file that scans keep out is not loaded unless --isolated.\n"
        "Exit status: 0 every file loaded, 1 a file was rejected, crashed or hung (or the output could not be\n"
        "written), 2 usage error (no such file).\n");
}

void AddInfo(CLI::App &app, InfoOptions &options) {
    CLI::App *info = AddCommand(app, "info");
    // Positionals are filled in the order they are added, so PLUGIN must come before DIR.
    info->add_option("PLUGIN", options.plugin,
                     "A plugin file (a path, or a name in .dll: ./NAME for another), or the name (or UUID) of a "
                     "plugin in DIR")
        ->required();
    info->add_option("DIR", options.directory, "Where to look for a plugin given by name (default: the examples)");
    info->add_flag("--json", options.json, "Print one JSON document instead of text");
    AddChildOptions(info, options.child,
                    "Load files that scans keep out (see pimgr quarantine) too, with a journal of its own");
    info->footer(
        "info loads in child processes, so that a crash or hang is reported; files that crash or hang a\n"
        "child on the way to the plugin are named on standard error. It never writes a file, and a file\n"
        "that scans keep out is not loaded unless --isolated.\n"
        "Exit status: 0 shown, 1 the plugin does not load, crashed or hung (or no plugin has that name, or\n"
        "the output could not be written), 2 usage error or several plugins of that name.\n");
}

void AddList(CLI::App &app, ListOptions &options) {
    CLI::App *list = AddCommand(app, "list");
    // Without DIR the field stays as it was; RunList hands it to ScanDirectory, whose empty answer
    // becomes the usage status.
    list->add_option("DIR", options.directory,
                     "Directory tree to list (default: the example plugins that come with pimgr)");
    list->add_flag("--json", options.json, "Print one JSON document instead of text");
    list->footer(
        "list reads each file's identity from its bytes: no file is mapped and none of its code runs, so it\n"
        "also shows plugins built for another platform. In scan order, it says what a scan would decide\n"
        "before mapping: an invalid UUID, a UUID an earlier file takes, a file the crash journal keeps out\n"
        "(see pimgr quarantine), a file this platform cannot load; \"candidate\" is a file a scan would map\n"
        "(its zqpInit and the host may still refuse it). It never writes a file.\n"
        "Exit status: 0 listed, 1 the output could not be written, 2 usage error (no such directory).\n");
}

void AddNew(CLI::App &app, NewOptions &options) {
    CLI::App *create = AddCommand(app, "new");
    create->add_option("NAME", options.name, "Plugin name, also its target and file name")->required();
    create->add_option("DIR", options.directory,
                       "Where to write it (default: ./NAME); missing, or an empty one of yours only you can write to");
    create->add_option("--vendor", options.vendor, "Vendor string of the plugin (default: Unknown Vendor)");
    create->footer(
        "Exit status: 0 written, 1 DIR could not be made or written (or the output could not be), 2 usage error "
        "or a\nDIR that is a link, another user's, writable by group or others, or not empty.\n");
}

void AddQuarantine(CLI::App &app, QuarantineOptions &options) {
    CLI::App *quarantine = AddCommand(app, "quarantine");
    CLI::Option *clear =
        quarantine->add_flag("--clear", options.clear, "Let every quarantined file (or FILE) in again");
    // Because FILE needs --clear, a request to list a single file never reaches RunQuarantine. The
    // difference between FILE set and unset matters there: unset clears everything and succeeds
    // even when nothing was quarantined, while a FILE that matches no entry gives kExitRejected.
    quarantine->add_option("FILE", options.file, "With --clear: the one file to let in again")->needs(clear);
    quarantine->footer(
        "A file is quarantined when pimgr died (or was ended) while a scan loaded or shut it down; later\n"
        "scans keep it out while it is unchanged. The crash journal is $XDG_STATE_HOME/pimgr/journal\n"
        "(else ~/.local/state/pimgr/journal; %LOCALAPPDATA%\\pimgr\\journal on Windows).\n"
        "Exit status: 0 done, 1 FILE is not quarantined or the journal cannot be used (or the output could\n"
        "not be written), 2 usage error.\n");
}

// "pimgr" or "pimgr COMMAND", the start of every error line.
std::string Speaker(const CLI::App &app) {
    // Holds the commands met during parsing, not the registered ones, so it is empty when the
    // error came before any command.
    auto chosen = app.get_subcommands();
    return chosen.empty() ? "pimgr" : "pimgr " + chosen.front()->get_name();
}

// Returns the usage status so that callers can report and return in one statement. The speaker
// doubles as the command in the hint: "pimgr check" gives "Run 'pimgr check --help' for its
// options."
int UsageError(const std::string &speaker, const std::string &what, bool with_usage) {
    std::fprintf(stderr, "%s: %s\n", speaker.c_str(), Visible(what).c_str());
    if (with_usage) std::fprintf(stderr, "\n%s", Usage().c_str());
    else std::fprintf(stderr, "Run '%s --help' for its options.\n", speaker.c_str());
    return kExitUsage;
}

// The list must not be empty, since only its first element is read and reported. The otherwise
// text has to end with the opening quote, as the closing one is added here. "--bogus" gives
// "unknown option '--bogus'", while a lone "-" counts as a plain argument.
std::string Leftover(const std::vector<std::string> &left, const char *otherwise) {
    const std::string &first = left.front();
    bool option = first.size() > 1 && first[0] == '-';
    return (option ? "unknown option '" : otherwise) + first + "'";
}

// Arguments left over after parsing: an option or argument nobody takes.
// Options pass from a command to pimgr's own (--color), so what is left at
// the top after a command was named is that command's.
int Leftovers(const CLI::App &app) {
    bool command = !app.get_subcommands().empty();
    for (const CLI::App *chosen : app.get_subcommands()) {
        if (!chosen->remaining().empty()) {
            return UsageError(Speaker(app), Leftover(chosen->remaining(), "unexpected argument '"), false);
        }
    }
    // With no command named, the first leftover is taken for a mistyped command: "pimgr scna" is
    // answered with "unknown command 'scna'" and the full usage.
    std::vector<std::string> left = app.remaining();
    if (left.empty()) return kExitOk;
    if (command) return UsageError(Speaker(app), Leftover(left, "unexpected argument '"), false);
    return UsageError("pimgr", Leftover(left, "unknown command '"), true);
}

int Help(CLI::App &app, const std::optional<std::string> &topic) {
    // "help" is in the table but is no subcommand of the parser, so it must be answered here,
    // before the loop would look it up.
    if (!topic || *topic == "help") {
        std::printf("%s", app.get_formatter()->make_help(&app, "pimgr", CLI::AppFormatMode::Normal).c_str());
        return kExitOk;
    }
    for (const auto &command : kCommands) {
        if (*topic == command.name) {
            // Printed through "%s" because the footers contain percent signs, as in
            // %LOCALAPPDATA%, which printf would read as conversions.
            std::printf("%s", app.get_subcommand(command.name)->help("pimgr").c_str());
            return kExitOk;
        }
    }
    return UsageError("pimgr help", "unknown command '" + *topic + "'", true);
}

// Output that could not all be written (a full disk, say) is a failure, never
// a success: a script would otherwise take a cut report for a whole one.
int WithOutputWritten(int status) {
    bool written = true;
    int error = 0;
    for (std::FILE *stream : {stdout, TakenStandardOutput()}) {
        if (stream == nullptr) continue;
        // Flushing brings out a failure that buffering still hides. errno is saved at once, before
        // another call can change it. ferror also catches a write that failed earlier; no reason
        // is known then, and the message goes without one.
        if (std::fflush(stream) != 0) error = errno;
        written = written && error == 0 && !std::ferror(stream);
    }
    if (written) return status;
    std::fprintf(stderr, "pimgr: could not write standard output%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    // Only a success is turned into a failure; a status that already tells of a problem, such as 2
    // for a usage error, is kept.
    return status == kExitOk ? kExitRejected : status;
}

int RunPimgr(int argc, char **argv) {
    CLI::App app(PimgrVersion() + ": host and inspect zqpluginmgr plugins", "pimgr");
    // Paths such as /tmp/plugins are arguments on every platform, never options.
    app.allow_windows_style_options(false);
    // CLI11 subcommands inherit settings such as fallthrough from their parent when they are
    // created, so these calls must stay ahead of AddScan and the others. Fallthrough is what lets
    // --color stand after the command too.
    app.allow_extras();
    app.fallthrough();
    // The parser's formatter writes its own usage line, so the footer starts at the command list.
    app.footer(Usage().substr(Usage().find("Commands:")));
    app.set_version_flag("--version", PimgrVersion);
    std::string colour = "auto";
    app.add_option("--color", colour, "Colour: auto (on a terminal, unless NO_COLOR or TERM=dumb), always, never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    // The parser keeps references to these objects and fills them during parse, so they must live
    // in this function and not in the Add functions.
    ScanOptions scan;
    CheckOptions check;
    InfoOptions info;
    ListOptions list;
    NewOptions create;
    QuarantineOptions quarantine;
    AddScan(app, scan);
    AddCheck(app, check);
    AddInfo(app, info);
    AddList(app, list);
    AddNew(app, create);
    AddQuarantine(app, quarantine);
    // Also guards the read of argv[1] that follows.
    if (argc < 2) return UsageError("pimgr", "a command is required", true);
    // "help" is pimgr's, not the parser's: the parser keeps --help for itself.
    if (std::string(argv[1]) == "help") {
        // "pimgr help scan" has argc 3; a fourth element, argv[3], is the first argument too many.
        if (argc > 3) return UsageError("pimgr help", std::string("unexpected argument '") + argv[3] + "'", false);
        return Help(app, argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &done) {
        // --help and --version arrive as exceptions derived from CLI::Success, which itself
        // derives from ParseError. This handler must come first, or both would be reported as
        // usage errors. exit prints the text and gives the status.
        return app.exit(done);
    } catch (const CLI::ParseError &error) {
        return UsageError(Speaker(app), error.what(), false);
    }
    // Checked before any command runs, so that a mistyped option stops pimgr before a plugin is
    // loaded or a file is written.
    if (int status = Leftovers(app); status != kExitOk) return status;
    // The check on --color lets only three words through, so what is neither "always" nor "never"
    // is "auto".
    SetColourMode(colour == "always"  ? ColourMode::kAlways
                  : colour == "never" ? ColourMode::kNever
                                      : ColourMode::kAuto);
    if (app.got_subcommand("scan")) return RunScan(scan);
    if (app.got_subcommand("check")) return RunCheck(check);
    if (app.got_subcommand("info")) return RunInfo(info);
    if (app.got_subcommand("list")) return RunList(list);
    if (app.got_subcommand("new")) return RunNew(create);
    if (app.got_subcommand("quarantine")) return RunQuarantine(quarantine);
    // Reached when there were only options of pimgr's own, as in "pimgr --color=never": nothing is
    // left over, yet no command was named.
    return UsageError("pimgr", "a command is required", true);
}

}  // namespace

// The order matters: line flushing is set before anything can print, and the child command is
// split off before the parser, which would not know it.
int main(int argc, char **argv) {
    // Every line leaves at once, also into a file or a pipe, so that a plugin
    // that crashes pimgr loses none of what was printed before.
    FlushEveryLine(stdout);
    // The child's side of check --isolated and scan --isolated ("__child ...
    // -- DIR|FILE"): pimgr's own, not for people, so neither parsed nor in
    // the help.
    if (argc >= 2 && std::string(argv[1]) == kChildCommand) {
        // Drops the program name and the child command itself; with nothing after them the vector
        // is empty.
        int status = RunChildCommand(std::vector<std::string>(argv + 2, argv + argc));
        // Child arguments that are refused get the same answer as any unknown command, so calling
        // it by hand looks like a typing error.
        if (status == kExitUsage) return UsageError("pimgr", "unknown command '__child'", true);
        return status;
    }
    ReportPluginExits();
    // Wraps the whole run, so help, version and usage errors are held to the same check of the
    // output as the commands.
    return WithOutputWritten(RunPimgr(argc, argv));
}
