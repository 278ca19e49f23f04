// The process's peak resident memory, read at exit by every scan program so
// the three are measured the same way.
#pragma once

#include <cstdio>
#include <cstring>

namespace zqbench {

// VmHWM from /proc/self/status, in KiB; 0 when it cannot be read.
inline long PeakResidentKiB() {
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

inline void PrintScanResult(const char *who, int loaded) {
    std::printf("%s loaded=%d peak_kib=%ld\n", who, loaded, PeakResidentKiB());
}

}  // namespace zqbench
