// The one way the tests copy a file (a built plugin into a tree of their
// own): the folders on the way are made, and a file already there is
// replaced.
#pragma once

#include <filesystem>

namespace zqtest {

// Copies from to to; gives to.
inline std::filesystem::path CopyFileTo(const std::filesystem::path &from, const std::filesystem::path &to) {
    if (!to.parent_path().empty()) std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

}  // namespace zqtest
