// Entry point of the manager's DLL. The manager keeps no per-thread state, so
// it asks for no thread notifications; loading and unloading the DLL run
// nothing else: plugins are shut down by PIMGR_Exit alone.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
