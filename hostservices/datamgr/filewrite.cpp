/*
 * Replaces a file by writing the new bytes to a temporary file and then swapping it in for the one
 * that was read. The target's directory is opened first, and the temporary file is created,
 * swapped in or removed through it. A failed step skips those after it except the close, and any
 * failure up to the swap removes the temporary file.
 */
#include "filewrite.h"

namespace zqdatamgr {
namespace {

using zqplatform::FileIdentity;
using zqplatform::FileReplaceOps;
using zqplatform::ReplaceTarget;

// Closes the target's directory however the write ends.
class OpenedTarget {
public:
    explicit OpenedTarget(const FileReplaceOps &ops) : ops_(ops) {}
    ~OpenedTarget() {
        if (opened_) ops_.close_target(&target_);
    }
    OpenedTarget(const OpenedTarget &) = delete;
    OpenedTarget &operator=(const OpenedTarget &) = delete;

    bool Open(const std::string &path, const FileIdentity &read) {
        opened_ = ops_.open_target(path.c_str(), read, &target_) != 0;
        return opened_;
    }
    const ReplaceTarget &get() const { return target_; }

private:
    const FileReplaceOps &ops_;
    ReplaceTarget target_;
    bool opened_ = false;
};

}  // namespace

int ReplaceFileContents(const std::string &path, const std::string &bytes, FileIdentity *read) {
    const FileReplaceOps &ops = zqplatform::FileReplaceSystem();
    FileIdentity written = *read;  // may throw, so before anything is opened
    OpenedTarget target(ops);
    if (!target.Open(path, *read)) return 0;
    std::string temp_name;
    zqplatform::TempFile temp = ops.create_temp(target.get(), &temp_name);
    if (temp == zqplatform::kNoTempFile) return 0;

    // The flush comes before the swap, so the path never leads to bytes not yet forced to disk.
    bool ok =
        ops.write_all(temp, bytes.data(), bytes.size()) && ops.copy_attributes(temp, &written) && ops.flush_file(temp);
    ok = ops.close_file(temp) && ok;  // closed whatever happened before
    ok = ok && ops.replace(target.get(), temp_name, *read);
    if (!ok) {
        ops.remove_file(target.get(), temp_name);
        return 0;
    }
    written.exists = true;
    *read = std::move(written);  // the next write replaces the file just made
    // A 0 from here leaves *read naming the new file, so a retry replaces that one.
    return ops.flush_directory(target.get());
}

}  // namespace zqdatamgr
