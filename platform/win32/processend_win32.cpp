// The last moment of a process on Windows, for this DLL: the C runtime runs
// the functions this DLL registers with atexit when it is detached, and the
// loader detaches the DLLs loaded after it first.
#include <cstdlib>

#include "zqplatform/processend.h"

namespace {

void (*g_action)() = nullptr;
bool g_registered = false;

void RunAction() {
    void (*action)() = g_action;
    g_action = nullptr;
    if (action != nullptr) action();
}

}  // namespace

bool zqplatform::CallAtProcessEnd(void (*action)()) {
    g_action = action;
    if (!g_registered) g_registered = std::atexit(RunAction) == 0;
    return g_registered;
}
