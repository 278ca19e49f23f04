// Helpers shared by the settings-file tests: a scratch directory that is
// removed afterwards, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zqtest_platform.h"

namespace datamgr_test {

class ScratchDir {
public:
    ScratchDir() {
        path_ = zqtest::MakeScratchDirectory("zqdatamgr-").generic_string();
        if (path_.empty()) ADD_FAILURE() << "no scratch directory";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string File(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }
    // Every entry's name, sorted, so a test can see what a write left behind.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    std::string path_;
};

inline std::string ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string SampleFile(const std::string &name) {
    return std::string(ZQ_TEST_SOURCE_DIR) + "/datamgr/data/" + name;
}

// Which file path names (a link itself, not its target) and when it was written.
inline zqtest::FileStamp StampOf(const std::string &path) {
    zqtest::FileStamp stamp;
    EXPECT_TRUE(zqtest::StampOf(path, &stamp)) << path;
    return stamp;
}

}  // namespace datamgr_test
