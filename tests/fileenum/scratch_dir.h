// A temporary directory tree for one test, removed again at the end, plus the
// process-wide counters that show leaks: live pool blocks and open file
// descriptors or handles (each directory search holds one).
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>

#include "zqessential.h"
#include "zqtest_platform.h"

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() : path_(zqtest::MakeScratchDirectory("zqfenum-").generic_string()) {}
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

    void File(const std::string &relative) const {
        fs::path where = fs::path(path_) / relative;
        fs::create_directories(where.parent_path());
        std::ofstream(where) << "x";
    }
    void Dir(const std::string &relative) const { fs::create_directories(fs::path(path_) / relative); }
    // target is taken as written: relative to the link's directory or absolute.
    void Link(const std::string &target, const std::string &relative) const {
        fs::create_symlink(target, fs::path(path_) / relative);
    }

private:
    std::string path_;
};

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
