// The probe helper's channel on POSIX: the socket the library gives as
// descriptor 3. The helper ends with the host: the system kills it when its
// parent ends (Linux), and the end of the channel ends it as well.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "zqplatform/probechannel.h"

namespace {

constexpr int kGivenDescriptor = 3;
// Where the socket is kept: out of the way of descriptors a plugin opens,
// and closed in any program a plugin starts.
constexpr int kKeptDescriptor = 100;

int g_channel = -1;

// The parent's death kills this process; a parent that ended before the
// request was made (the helper is then another's child) ends it at once.
// The host starts the helper from the thread that uses it until its end.
bool FollowParent(const char *parent) {
    char *end = nullptr;
    long expected = std::strtol(parent, &end, 10);
    if (end == parent || *end != '\0' || expected <= 1) return false;
#if defined(__linux__)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
#endif
    return getppid() == static_cast<pid_t>(expected);
}

}  // namespace

// The one argument is the host's process number.
bool zqplatform::TakeProbeChannel(int extra, char **arguments) {
    if (extra != 1 || !FollowParent(arguments[0])) return false;
    g_channel = fcntl(kGivenDescriptor, F_DUPFD_CLOEXEC, kKeptDescriptor);
    if (g_channel < 0) return false;
    close(kGivenDescriptor);
    return true;
}

std::size_t zqplatform::ReadProbeChannelSome(char *buffer, std::size_t capacity) {
    for (;;) {
        ssize_t got = read(g_channel, buffer, capacity);
        if (got < 0 && errno == EINTR) continue;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

// send with MSG_NOSIGNAL: a library that went away is an error here, not
// SIGPIPE.
bool zqplatform::WriteProbeChannel(const char *bytes, std::size_t length) {
    while (length > 0) {
        ssize_t sent = send(g_channel, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}
