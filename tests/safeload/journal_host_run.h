// Runs journal_host, the crash-journal tests' own host, as a process of its
// own, and reads what it said.
#pragma once

#include <string>
#include <vector>

#include "zqtest.h"
#include "zqtest_platform.h"

struct Host {
    int status;
    std::string output;
    // Only the line's end is anchored, so text that closes a longer line matches too; a line break
    // inside the argument demands adjacent lines.
    bool Says(const std::string &line) const { return output.find(line + "\n") != std::string::npos; }
    // Both are needed: a plugin can still crash the process at its exit, after "done" was printed.
    bool Finished() const { return status == 0 && Says("done"); }
};

inline Host RunHostWith(const std::string &journal, const std::string &tree, const std::vector<std::string> &options) {
    // The host reads options from its third argument on, so these two must come first.
    std::vector<std::string> arguments = {journal, tree};
    arguments.insert(arguments.end(), options.begin(), options.end());
    zqtest::ProgramRun run = zqtest::RunProgram(ZQ_JOURNAL_HOST, arguments);
    return {run.status, zqtest::FromTextOutput(run.output)};
}

inline Host RunHost(const std::string &journal, const std::string &tree, bool clear = false,
                    const std::string &nested = "") {
    std::vector<std::string> options;
    if (clear) options.push_back("clear");
    if (!nested.empty()) options.push_back("nested=" + nested);
    return RunHostWith(journal, tree, options);
}

inline std::string Loaded(const std::string &path) { return "[0] Plugin <" + path + "> loaded."; }
// Two messages in one string, without a final line break because Says adds it; the "[2]" is the
// severity the host prints.
inline std::string StoppedTheHost(const std::string &path) {
    return "[2] Plugin <" + path + "> stopped the host during its last load.\n[2] Plugin <" + path + "> not loaded.";
}
