// The probe helper's channel on POSIX: the socket the library gives as
// descriptor 3.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zqplatform/probechannel.h"

namespace {

constexpr int kGivenDescriptor = 3;
// Where the socket is kept: out of the way of descriptors a plugin opens,
// and closed in any program a plugin starts.
constexpr int kKeptDescriptor = 100;

int g_channel = -1;

}  // namespace

bool zqplatform::TakeProbeChannel(int extra, char **) {
    if (extra != 0) return false;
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
