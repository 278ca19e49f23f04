// pimgr's console calls on POSIX: isatty, line buffering, the shell's quoting,
// and taking standard output away from plugins.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "system.h"

namespace pimgr {

std::string ShellWord(const std::string &text) {
    // Text made only of these characters is returned bare; anything else, the empty string
    // included, gets single quotes.
    static const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";
    if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

void FlushEveryLine(std::FILE *stream) { std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ); }

namespace {
std::FILE *g_taken_output = nullptr;
}  // namespace

std::FILE *TakeStandardOutput() {
    // Text still buffered would otherwise come out on standard error once the descriptor is
    // switched.
    std::fflush(stdout);
    // Close-on-exec keeps this copy out of programs started later.
    int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(own);
        return nullptr;
    }
    std::FILE *stream = fdopen(own, "w");
    if (stream == nullptr) close(own);
    g_taken_output = stream;
    return stream;
}

std::FILE *TakenStandardOutput() { return g_taken_output; }

}  // namespace pimgr
