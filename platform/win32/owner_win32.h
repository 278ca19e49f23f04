// Whose a file or directory is on Windows, as the journal and the settings
// writer ask it: the owner in its security descriptor, read through a handle
// opened with READ_CONTROL.
#pragma once

#include <windows.h>

#include <aclapi.h>

#include <vector>

namespace zqplatform {

// The user this process runs as; false when the token cannot be read.
inline bool IsProcessUser(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> area(size == 0 ? 1 : size);
    bool same = size != 0 && GetTokenInformation(token, TokenUser, area.data(), size, &size) &&
                EqualSid(reinterpret_cast<TOKEN_USER *>(area.data())->User.Sid, sid);
    CloseHandle(token);
    return same;
}

// Owned by this process's user, by the system or by the Administrators group
// (the owner of what an elevated administrator creates): Windows' nearest to
// "root or the effective user".
inline bool IsOwnedByUs(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                     IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsProcessUser(owner));
    LocalFree(descriptor);
    return ours;
}

}  // namespace zqplatform
