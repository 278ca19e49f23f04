// pimgr's file helpers that are the same on every platform.
#include <filesystem>
#include <random>
#include <system_error>

#include "system.h"

namespace pimgr {

namespace fs = std::filesystem;

// path_ stays empty when no temporary directory is found or all 16 names fail, and the destructor
// then removes nothing.
TemporaryDirectory::TemporaryDirectory() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = base / ("pimgr-" + std::to_string(random()));
        // False without an error means the name already exists: such a directory is not adopted,
        // and another random name is tried.
        if (!fs::create_directory(candidate, error) || error) continue;
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
        path_ = candidate.u8string();
        RemoveOnInterrupt(path_);
        return;
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code error;
    if (path_.empty()) return;
    ForgetOnInterrupt(path_);
    // With the error_code overload a failed removal is ignored instead of throwing from the
    // destructor.
    fs::remove_all(fs::u8path(path_), error);
}

}  // namespace pimgr
