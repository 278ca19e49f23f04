#include "filewrite.h"

#include "zqplatform/filereplace.h"

namespace zqdatamgr {

int ReplaceFileContents(const std::string &path, const std::string &bytes) {
    const zqplatform::FileReplaceOps &ops = zqplatform::FileReplaceSystem();
    std::string target, temp_path;
    if (!ops.resolve_target(path.c_str(), &target)) return 0;
    zqplatform::TempFile temp = ops.create_temp(target.c_str(), &temp_path);
    if (temp == zqplatform::kNoTempFile) return 0;

    bool ok = ops.write_all(temp, bytes.data(), bytes.size()) && ops.copy_attributes(target.c_str(), temp) &&
              ops.flush_file(temp);
    ok = ops.close_file(temp) && ok;  // closed whatever happened before
    ok = ok && ops.replace(temp_path.c_str(), target.c_str());
    if (!ok) {
        ops.remove_file(temp_path.c_str());
        return 0;
    }
    return ops.flush_directory(target.c_str());
}

}  // namespace zqdatamgr
