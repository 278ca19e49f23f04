// The last moment of a process on POSIX: exit runs the finalisers of every
// library (in an order that follows dependencies, not load order), and only
// then flushes the C library's streams. A stream of our own with a byte
// waiting in its buffer is flushed there, and its write function is the
// action's call.
#include <stdio.h>
#include <sys/types.h>

#include "zqplatform/processend.h"

namespace {

void (*g_action)() = nullptr;
FILE *g_stream = nullptr;

ssize_t RunAction(void *, const char *, size_t size) {
    void (*action)() = g_action;
    g_action = nullptr;
    if (action != nullptr) action();
    return static_cast<ssize_t>(size);
}

}  // namespace

bool zqplatform::CallAtProcessEnd(void (*action)()) {
    if (g_stream == nullptr) {
        cookie_io_functions_t functions = {nullptr, RunAction, nullptr, nullptr};
        g_stream = fopencookie(nullptr, "w", functions);
        if (g_stream == nullptr || setvbuf(g_stream, nullptr, _IOFBF, BUFSIZ) != 0) return false;
    }
    g_action = action;
    return fputc('.', g_stream) != EOF;
}
