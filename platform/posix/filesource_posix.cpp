// A file's bytes on POSIX, through positional reads of one descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesource_posix.h"
#include "zqplatform/filesource.h"

bool zqplatform::ReadFileBytes(const char *path, ByteSourceUse use, void *context) {
    if (path == nullptr || path[0] == '\0') return false;
    // O_NONBLOCK: a FIFO named like a plugin must not block the open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool used = false;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const FdFileSource file(ReadFromFd{fd}, static_cast<uint64_t>(info.st_size));
        used = use(file, context);
    }
    close(fd);
    return used;
}
