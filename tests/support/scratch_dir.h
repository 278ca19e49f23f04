// A fresh directory for one test under the system's temporary directory,
// removed with everything in it at the end of the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "file_copy.h"

namespace zqtest {

// Defined with the helpers of the manager's tests (zqtest.h); only
// AddFixture needs it.
std::string FixturePath(const std::string &name);

class ScratchDir {
public:
    // The directory gets the mode any new directory gets (the umask's), so a
    // test that plays another user opens up or closes what it needs itself.
    explicit ScratchDir(const std::string &prefix = "zqtest-") {
        std::random_device random;
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        for (int attempt = 0; !error && attempt < kAttempts; ++attempt) {
            std::filesystem::path candidate = base / (prefix + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                text_ = candidate.generic_string();
                return;
            }
        }
        ADD_FAILURE() << "no scratch directory";
    }
    // A test may have taken the owner's rights to the directory away.
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path &Path() const { return path_; }
    // The path in '/' form, as the manager hands paths out.
    const std::string &Str() const { return text_; }
    // relative (in '/' form) inside the directory.
    std::string PathOf(const std::string &relative) const { return text_ + "/" + relative; }
    // Every entry's name, sorted, so a test can see what a write left behind.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            names.insert(entry.path().filename().string());
        return names;
    }

    // MakeFile, MakeDir and AddFixture create the folders on the way.
    // A file holding "x".
    void MakeFile(const std::string &relative) const {
        std::filesystem::path where = path_ / relative;
        std::filesystem::create_directories(where.parent_path());
        std::ofstream(where) << "x";
    }
    void MakeDir(const std::string &relative) const { std::filesystem::create_directories(path_ / relative); }
    // A copy of a fixture plugin; gives the copy's full '/' path.
    std::string AddFixture(const std::string &fixture, const std::string &relative) const {
        return CopyFileTo(FixturePath(fixture), path_ / relative).generic_string();
    }
    // target is taken as written: relative to the link's directory or absolute.
    void MakeLink(const std::string &target, const std::string &relative) const {
        std::filesystem::create_symlink(target, path_ / relative);
    }

private:
    static constexpr int kAttempts = 100;
    std::filesystem::path path_;
    std::string text_;
};

}  // namespace zqtest
