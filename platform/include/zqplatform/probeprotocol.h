// The probe helper's protocol, over the one socket the helper is given as
// descriptor 3 (POSIX):
//   request: "<length>\n<path>", the path's length in decimal, at most
//            kProbePathLimit bytes;
//   answer:  two bytes, a verdict and '\n'.
// Either side reads the other's bytes as hostile: a length out of bounds, a
// byte out of place or an answer not among the verdicts ends the exchange.
// Text only, no system call, nothing that allocates.
#pragma once

#include <cstddef>
#include <cstdio>

namespace zqplatform {

constexpr std::size_t kProbePathLimit = 4096;
// The request's head: up to four digits and the newline.
constexpr std::size_t kProbeHeadLimit = 5;

constexpr char kProbeBound = 'P';             // mapped, the six names bound, a valid UUID, unloaded
constexpr char kProbeNotAPlugin = 'N';        // defines none of the names
constexpr char kProbeRejected = 'R';          // refused before or by the loader, or incomplete
constexpr char kProbeArgument[] = "--serve";  // what the helper is started with

inline bool IsProbeVerdict(char verdict) {
    return verdict == kProbeBound || verdict == kProbeNotAPlugin || verdict == kProbeRejected;
}

// The request's head into area; its length, or 0 for a path out of bounds.
inline std::size_t FormatProbeHead(std::size_t path_length, char *area, std::size_t room) {
    if (path_length == 0 || path_length > kProbePathLimit) return 0;
    int length = std::snprintf(area, room, "%zu\n", path_length);
    return length > 0 && static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : 0;
}

// The path length a head announces, 0 when the head is no head: digits only,
// no leading zero, within kProbePathLimit, ended by '\n'.
inline std::size_t ParseProbeHead(const char *head, std::size_t length) {
    if (length < 2 || length > kProbeHeadLimit || head[length - 1] != '\n' || head[0] == '0') return 0;
    std::size_t value = 0;
    for (std::size_t at = 0; at + 1 < length; ++at) {
        if (head[at] < '0' || head[at] > '9') return 0;
        value = value * 10 + static_cast<std::size_t>(head[at] - '0');
    }
    return value <= kProbePathLimit ? value : 0;
}

}  // namespace zqplatform
