// The probe helper reads its channel as hostile input: a request that
// arrives in pieces is still one request, and what is not exactly one whole
// request ends the helper without an answer. The real helper, its channel a
// socket as the library gives it (descriptor 3).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zqtest.h"

namespace {

class ProbeChannel {
public:
    ProbeChannel() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pair[1], 3);  // the copy is inherited: dup2 clears close-on-exec
            execl(ZQ_PROBE_HELPER_BUILT, ZQ_PROBE_HELPER_BUILT, "--serve", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(pair[1]);
        socket_ = pair[0];
    }
    ~ProbeChannel() {
        if (socket_ >= 0) close(socket_);
        if (pid_ > 0) ExitStatus();
    }

    bool Started() const { return pid_ > 0 && socket_ >= 0; }

    // Each piece in a write of its own, with a pause between, so that the
    // helper sees them arrive apart.
    void Send(const std::vector<std::string> &pieces) const {
        for (const std::string &piece : pieces) {
            ASSERT_EQ(write(socket_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // What the helper answers before it falls silent for ten seconds or
    // closes its end.
    std::string Answer() const {
        std::string answer;
        while (answer.size() < 2) {
            struct pollfd wait = {socket_, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1) break;
            char byte = 0;
            if (read(socket_, &byte, 1) != 1) break;
            answer += byte;
        }
        return answer;
    }

    // Closes the channel (the end of the requests) and waits for the helper.
    int ExitStatus() {
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int socket_ = -1;
};

std::string Head(const std::string &path) { return std::to_string(path.size()) + "\n"; }

// One request's bytes as they arrive, and the answer: "P\n" for the bound
// fixture, "" where the helper ends without one.
struct ChannelCase {
    const char *name;
    std::vector<std::string> (*pieces)(const std::string &path);
    const char *answer;
    int status;  // the helper's, once the channel is closed
};

class ProbeRequest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ProbeRequest, IsAnsweredOnlyWhenWhole) {
    const std::string path = zqtest::FixturePath("alpha");
    ProbeChannel helper;
    ASSERT_TRUE(helper.Started());
    helper.Send(GetParam().pieces(path));
    EXPECT_EQ(helper.Answer(), GetParam().answer);
    EXPECT_EQ(helper.ExitStatus(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, ProbeRequest,
    ::testing::Values(
        ChannelCase{"whole", [](const std::string &path) { return std::vector<std::string>{Head(path) + path}; }, "P\n",
                    0},
        ChannelCase{
            "in_pieces",
            [](const std::string &path) {
                std::string head = Head(path);
                return std::vector<std::string>{head.substr(0, 1), head.substr(1), path.substr(0, 3), path.substr(3)};
            },
            "P\n", 0},
        ChannelCase{"a_byte_beyond_the_request",
                    [](const std::string &path) { return std::vector<std::string>{Head(path) + path + "x"}; }, "", 0},
        ChannelCase{"a_head_that_is_no_number", [](const std::string &) { return std::vector<std::string>{"x\n"}; }, "",
                    0},
        ChannelCase{"a_head_without_its_newline", [](const std::string &) { return std::vector<std::string>{"12345"}; },
                    "", 0},
        ChannelCase{"a_length_beyond_the_limit", [](const std::string &) { return std::vector<std::string>{"4097\n"}; },
                    "", 0},
        ChannelCase{"a_path_holding_a_nul",
                    [](const std::string &) { return std::vector<std::string>{std::string("3\na\0b", 5)}; }, "", 2}),
    [](const auto &info) { return std::string(info.param.name); });

// The library sends the next request once the answer is in: each is read
// whole, one after the other, by the same helper.
TEST(ProbeRequests, OneAfterAnotherAreEachAnswered) {
    ProbeChannel helper;
    ASSERT_TRUE(helper.Started());
    for (const char *fixture : {"alpha", "not_a_plugin", "beta"}) {
        const std::string path = zqtest::FixturePath(fixture);
        helper.Send({Head(path) + path});
        EXPECT_EQ(helper.Answer(), std::string(fixture) == "not_a_plugin" ? "N\n" : "P\n") << fixture;
    }
    EXPECT_EQ(helper.ExitStatus(), 0);
}

}  // namespace
