// Helpers shared by the settings-file tests: a scratch directory that is
// removed afterwards, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "zqtest_platform.h"

namespace datamgr_test {

using zqtest::ScratchDir;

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
