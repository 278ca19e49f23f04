// The probe helper's channel on Windows: one end of a pipe, inherited from
// the library, its handle's value given as the helper's one argument after
// kProbeArgument.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "zqplatform/probechannel.h"

namespace {

HANDLE g_channel = INVALID_HANDLE_VALUE;

// The handle's value in decimal, digits only; nullptr when it is none.
HANDLE ParseHandle(const char *text) {
    if (text == nullptr || text[0] < '1' || text[0] > '9') return nullptr;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > UINTPTR_MAX) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

// The error mode is set before any plugin is mapped: a crash must end the
// process, which the library sees, instead of waiting on a dialog. The
// handle is kept from any program a plugin starts.
bool zqplatform::TakeProbeChannel(int extra, char **arguments) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (extra != 1) return false;
    HANDLE handle = ParseHandle(arguments[0]);
    if (handle == nullptr || GetFileType(handle) != FILE_TYPE_PIPE) return false;
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    g_channel = handle;
    return true;
}

std::size_t zqplatform::ReadProbeChannelSome(char *buffer, std::size_t capacity) {
    DWORD got = 0;
    DWORD chunk = capacity > 65536 ? 65536 : static_cast<DWORD>(capacity);
    if (!ReadFile(g_channel, buffer, chunk, &got, nullptr)) return 0;
    return got;
}

bool zqplatform::WriteProbeChannel(const char *bytes, std::size_t length) {
    while (length > 0) {
        DWORD sent = 0;
        DWORD chunk = length > 65536 ? 65536 : static_cast<DWORD>(length);
        if (!WriteFile(g_channel, bytes, chunk, &sent, nullptr) || sent == 0) return false;
        bytes += sent;
        length -= sent;
    }
    return true;
}
