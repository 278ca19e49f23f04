// pimgr's console calls on Windows: _isatty, unbuffered streams, the shell's
// quoting, and taking standard output away from plugins.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "system.h"

namespace pimgr {

// Double quotes serve cmd and PowerShell alike; a path holds no '"'.
std::string ShellWord(const std::string &text) {
    if (!text.empty() && text.find_first_of(" \t&()[]{}^=;!'+,`~%$@") == std::string::npos) return text;
    return "\"" + text + "\"";
}

bool IsTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

// The C library here makes line buffering full buffering: no buffer at all.
void FlushEveryLine(std::FILE *stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

namespace {
std::FILE *g_taken_output = nullptr;
}  // namespace

std::FILE *TakeStandardOutput() {
    std::fflush(stdout);
    int own = _dup(_fileno(stdout));
    if (own < 0) return nullptr;
    if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
        _close(own);
        return nullptr;
    }
    std::FILE *stream = _fdopen(own, "w");
    if (stream == nullptr) _close(own);
    g_taken_output = stream;
    return stream;
}

std::FILE *TakenStandardOutput() { return g_taken_output; }

}  // namespace pimgr
