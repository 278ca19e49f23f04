// Command lines for starting a process on Windows, where the child's C
// runtime splits the one line back into its arguments. Text only, no system
// call: pimgr and the tests include it, so both quote alike.
#pragma once

#include <string>
#include <vector>

namespace zqplatform {

// One argument as the C runtime's parser takes it apart again: as it is when
// it holds no blank or quote, else quoted, with the backslashes before a
// quote (and before the closing quote) doubled.
inline std::string QuoteArgument(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// The program and its arguments, each quoted, separated by one space.
inline std::string CommandLine(const std::string &program, const std::vector<std::string> &arguments) {
    std::string line = QuoteArgument(program);
    for (const std::string &argument : arguments) line += " " + QuoteArgument(argument);
    return line;
}

}  // namespace zqplatform
