// pimgr's file calls on POSIX: the XDG state directory, private directories,
// and new files created by openat with O_EXCL | O_NOFOLLOW.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system.h"

namespace pimgr {

bool IsPathSeparator(char c) { return c == '/'; }

// A relative XDG_STATE_HOME is to be ignored, as the XDG base directory rules say.
std::string StateDirectory() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/pimgr";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/pimgr";
    return std::string();
}

bool MakePrivateDirectories(const std::string &path, std::string *reason) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string part = path.substr(0, end);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *reason = part + ": " + std::strerror(errno);
            return false;
        }
        if (end == std::string::npos) break;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        *reason = path + ": not a directory";
        return false;
    }
    return true;
}

NewFileDirectory::NewFileDirectory(const std::string &path) : path_(path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return;
    }
    handle_ = fd;
}

NewFileDirectory::~NewFileDirectory() {
    if (ok()) close(static_cast<int>(handle_));
}

bool NewFileDirectory::IsEmpty() {
    int copy = fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    DIR *listing = copy < 0 ? nullptr : fdopendir(copy);
    if (listing == nullptr) {
        reason_ = std::strerror(errno);
        if (copy >= 0) close(copy);
        return false;
    }
    bool empty = true;
    while (struct dirent *entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(listing);
    return empty;
}

bool NewFileDirectory::AddFile(const std::string &name, const std::string &text) {
    int fd =
        openat(static_cast<int>(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t got = write(fd, text.data() + written, text.size() - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reason_ = got < 0 ? std::strerror(errno) : "nothing written";
            close(fd);
            return false;
        }
        written += static_cast<std::size_t>(got);
    }
    if (close(fd) != 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace pimgr
