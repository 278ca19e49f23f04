// Helpers of the enumerator and directory search tests: the scratch directory
// (scratch_dir.h), the process-wide counters that show leaks (live pool blocks
// and open file descriptors or handles: each directory search holds one) and
// parameter names.
#pragma once

#include <filesystem>
#include <string>

#include "scratch_dir.h"
#include "zqessential.h"
#include "zqtest_platform.h"

namespace fs = std::filesystem;

using zqtest::ScratchDir;

// -1 where the platform does not tell.
inline int OpenDescriptors() { return zqtest::OpenHandleCount(); }

// Parameter text for test names: stable across runs and free of characters
// that test drivers or shells treat specially.
inline std::string SafeText(const char *text) {
    if (text == nullptr) return "none";
    if (*text == '\0') return "empty";
    std::string out;
    for (; *text != '\0'; ++text) {
        char c = *text;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_')
            out += c;
        else if (c == '*') out += "(star)";
        else if (c == '?') out += "(q)";
        else if (c == '\\') out += "(bs)";
        else if (c == '/') out += "(sl)";
        else out += "(x" + std::to_string(static_cast<unsigned char>(c)) + ")";
    }
    return out;
}

inline size_t LiveBlocks() { return ZQMEMMGR_LiveBlocks(nullptr); }
