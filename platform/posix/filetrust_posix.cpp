// File trust on POSIX: owner and permission bits of the file and of every
// directory above it, checked on descriptors as the path is walked.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "trustrule_posix.h"
#include "zqplatform/filetrust.h"

namespace {

constexpr int kMostLinks = 40;  // as the kernel's own limit

using zqplatform::OwnedByUs;
using zqplatform::OwnerAndMode;

// The rule a component broke, or nullptr.
const char *BrokenRule(const struct stat &info, char *why, std::size_t capacity, const std::string &path) {
    // The text goes into why only when a rule is broken, and the pointer returned is why itself,
    // so callers just compare with nullptr and leave the reason in place.
    switch (zqplatform::JudgeOwnerAndMode(info)) {
    case OwnerAndMode::kForeignOwner:
        std::snprintf(why, capacity, "%s is owned by user %lu", path.c_str(), static_cast<unsigned long>(info.st_uid));
        return why;
    case OwnerAndMode::kSharedWritable:
        std::snprintf(why, capacity, "%s is writable by group or others", path.c_str());
        return why;
    case OwnerAndMode::kTrusted: break;
    }
    return nullptr;
}

// The walk's state: the open directories from the root down, and their path.
class TrustWalk {
public:
    TrustWalk(char *why, std::size_t capacity) : why_(why), capacity_(capacity) {}
    ~TrustWalk() {
        for (int fd : directories_) close(fd);
    }
    // Walks path one component at a time, each looked up relative to the last open directory, so a
    // directory renamed during the walk cannot redirect the part already checked. Returns a
    // descriptor the caller must close, or -1 with why_ filled in. For a file, resolved receives
    // the path with its links replaced by where they led.
    int Open(const std::string &path, std::string *resolved);
    int OpenDirectory(const std::string &path);

private:
    // Returns false in every case, so that a bool step can report and give up in one statement.
    bool Fail(const std::string &what, int error) {
        std::snprintf(why_, capacity_, "%s: %s", what.c_str(), std::strerror(error));
        return false;
    }
    bool StartAtRoot();
    void Up();
    bool Enter(const std::string &name);
    bool FollowLink(const std::string &name, std::vector<std::string> *pending);
    std::string PathOf(const std::string &name) const { return current_ + (current_ == "/" ? "" : "/") + name; }

    char *why_;
    std::size_t capacity_;
    // The root is at index 0 and the directory now being searched at the back. This object owns
    // the descriptors; lengths_ stays one entry shorter, as the root has no length to go back to.
    std::vector<int> directories_;
    std::vector<std::size_t> lengths_;  // current_'s length before each entry
    std::string current_ = "/";
    // Counted over the whole walk and not reset by StartAtRoot, or two absolute links naming each
    // other would loop forever.
    int links_ = 0;
    bool want_directory_ = false;
};

// Also serves absolute links in mid-walk: everything below the root is closed, and the root,
// already open and checked, is kept.
bool TrustWalk::StartAtRoot() {
    for (std::size_t index = 1; index < directories_.size(); ++index) close(directories_[index]);
    if (!directories_.empty()) directories_.resize(1);
    lengths_.clear();
    current_ = "/";
    if (!directories_.empty()) return true;
    // O_PATH is enough for fstat and for openat relative to it, and needs no read permission on
    // the directory.
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return Fail("/", errno);
    directories_.push_back(fd);
    return BrokenRule(info, why_, capacity_, "/") == nullptr;
}

void TrustWalk::Up() {
    if (directories_.size() <= 1) return;  // ".." of the root is the root
    close(directories_.back());
    directories_.pop_back();
    // With current_ "/usr/lib" and lengths_ {1, 4}, this cuts back to "/usr"; the next Up cuts to
    // "/".
    current_.resize(lengths_.back());
    lengths_.pop_back();
}

bool TrustWalk::Enter(const std::string &name) {
    // O_NOFOLLOW with O_DIRECTORY makes this fail if the name has become a link since Open looked
    // at it.
    int fd = openat(directories_.back(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        if (fd >= 0) close(fd);
        return Fail(PathOf(name), error);
    }
    // Stored before the rule is checked, so that the destructor closes it when the directory is
    // refused.
    directories_.push_back(fd);
    lengths_.push_back(current_.size());
    current_ = PathOf(name);
    return BrokenRule(info, why_, capacity_, current_) == nullptr;
}

// Splits text at '/' into components, in order.
void Split(const std::string &text, std::vector<std::string> *parts) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped: "/usr//lib/" gives "usr" and "lib".
        if (end > start) parts->push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// pending holds the components still to walk, last first.
bool TrustWalk::FollowLink(const std::string &name, std::vector<std::string> *pending) {
    if (++links_ > kMostLinks) return Fail(PathOf(name), ELOOP);
    char target[PATH_MAX];
    ssize_t length = readlinkat(directories_.back(), name.c_str(), target, sizeof target);
    // readlinkat cuts long text without an error and adds no terminator, so a completely full
    // buffer may hold only part of the target.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return Fail(PathOf(name), ENAMETOOLONG);
    std::string text(target, static_cast<std::size_t>(length));
    std::vector<std::string> parts;
    Split(text, &parts);
    // Pushed in reverse so that the link's first component is popped next. With "c" pending and a
    // link to "../x", pending becomes c, x, "..", and the walk goes "..", x, c.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending->push_back(*part);
    // A relative target continues from the directory holding the link, which is still at the back
    // of directories_.
    return text[0] != '/' || StartAtRoot();
}

int TrustWalk::Open(const std::string &path, std::string *resolved) {
    if (!StartAtRoot()) return -1;
    std::vector<std::string> pending, parts;
    Split(path, &parts);
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending.push_back(*part);
    while (!pending.empty()) {
        // A copy, since pop_back destroys the element and FollowLink pushes onto the same vector.
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // Goes back to the parent that was walked, after links were resolved, so "link/.."
            // means the parent of the link's target, as in the kernel.
            Up();
            continue;
        }
        struct stat info;
        if (fstatat(directories_.back(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            Fail(PathOf(name), errno);
            return -1;
        }
        // Links are exempt because their own permission bits commonly read as 0777 and mean
        // nothing; their owner is judged below instead. why_ may therefore hold text although the
        // walk goes on, and counts only after a failure.
        if (BrokenRule(info, why_, capacity_, PathOf(name)) != nullptr && !S_ISLNK(info.st_mode)) return -1;
        if (S_ISLNK(info.st_mode)) {
            if (!OwnedByUs(info)) {
                std::snprintf(why_, capacity_, "%s is a link owned by user %lu", PathOf(name).c_str(),
                              static_cast<unsigned long>(info.st_uid));
                return -1;
            }
            if (!FollowLink(name, &pending)) return -1;
            continue;
        }
        if (!pending.empty()) {
            if (!Enter(name)) return -1;
            continue;
        }
        // The file: opened once, and checked on its descriptor.
        int fd = openat(directories_.back(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd < 0 || fstat(fd, &opened) != 0) {
            int error = errno;
            if (fd >= 0) close(fd);
            Fail(PathOf(name), error);
            return -1;
        }
        // Judged again on the descriptor: the name could have come to mean another file between
        // fstatat and openat.
        if (BrokenRule(opened, why_, capacity_, PathOf(name)) != nullptr) {
            close(fd);
            return -1;
        }
        *resolved = PathOf(name);
        // Not in directories_, so the destructor leaves it open for the caller.
        return fd;
    }
    // Reached when no component was left to open as a file, as for "/", "/a/.." or "/a/.".
    if (!want_directory_) {
        Fail(path, EISDIR);
        return -1;
    }
    // The destructor closes the walk's own descriptors, so the caller gets a duplicate. It is
    // still an O_PATH descriptor: a base for openat, not something to read from.
    int fd = fcntl(directories_.back(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) Fail(current_, errno);
    return fd;
}

// Every component entered, the last one too ("/." ends the path, so that no
// component is taken for the file): the directory the walk ends in.
int TrustWalk::OpenDirectory(const std::string &path) {
    std::string unused;
    want_directory_ = true;
    return Open(path + "/.", &unused);
}

// A relative path starts from the working directory, whose own path is
// walked from the root like the rest.
bool FromTheRoot(const char *path, std::string *full, char *why, std::size_t capacity) {
    *full = path;
    if (!full->empty() && (*full)[0] == '/') return true;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        std::snprintf(why, capacity, "working directory: %s", std::strerror(errno));
        return false;
    }
    *full = std::string(here) + "/" + *full;
    return true;
}

}  // namespace

const char *zqplatform::WhyNoTrustChecks() { return nullptr; }

namespace {

// The file's descriptor, or -1 with why filled in.
int OpenTrustedDescriptor(const char *path, char *resolved, std::size_t resolved_capacity, char *why,
                          std::size_t capacity) {
    try {
        std::string full;
        if (!FromTheRoot(path, &full, why, capacity)) return -1;
        std::string walked;
        // The temporary walk ends with this statement and closes its directories, while fd stays
        // open.
        int fd = TrustWalk(why, capacity).Open(full, &walked);
        // A length equal to the capacity is refused too, as the terminator needs a byte: 8 bytes
        // hold at most 7 characters.
        if (fd >= 0 && walked.size() >= resolved_capacity) {
            close(fd);
            std::snprintf(why, capacity, "%s: %s", path, std::strerror(ENAMETOOLONG));
            return -1;
        }
        if (fd >= 0) std::memcpy(resolved, walked.c_str(), walked.size() + 1);
        return fd;
    } catch (const std::bad_alloc &) {
        std::snprintf(why, capacity, "out of memory");
        return -1;
    }
}

}  // namespace

zqplatform::FileHandle zqplatform::OpenTrustedFile(const char *path, char *resolved, std::size_t resolved_capacity,
                                                   char *why, std::size_t capacity) {
    // The handle is the descriptor's number, so a cast back to int recovers it.
    return static_cast<FileHandle>(OpenTrustedDescriptor(path, resolved, resolved_capacity, why, capacity));
}

void zqplatform::CloseTrustedFile(FileHandle file) {
    if (file != kNoFile) close(static_cast<int>(file));
}

// On success the caller owns the descriptor returned; allocation failure is reported through why
// like any other, not thrown.
int zqplatform::WalkToTrustedDirectory(const char *path, char *why, std::size_t capacity) {
    try {
        std::string full;
        if (!FromTheRoot(path, &full, why, capacity)) return -1;
        return TrustWalk(why, capacity).OpenDirectory(full);
    } catch (const std::bad_alloc &) {
        std::snprintf(why, capacity, "out of memory");
        return -1;
    }
}
