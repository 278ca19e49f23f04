// The probe helper reads its channel as hostile input: a request that
// arrives in pieces is still one request, and what is not exactly one whole
// request ends the helper without an answer. It greets before any file, and
// only a child of the process it is told of serves. The real helper, its
// channel a socket as the library gives it (descriptor 3).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zqportable/probeprotocol.h"
#include "zqtest.h"

namespace {

class ProbeChannel {
public:
    // parent: the process number the helper is told is its parent's.
    explicit ProbeChannel(std::string parent = std::to_string(getpid())) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        // A helper built with AddressSanitizer leaves crashes to the system,
        // as one built without it does, so that they end it by their signal.
        const char *asan = std::getenv("ASAN_OPTIONS");
        std::string options =
            std::string(asan != nullptr ? asan : "") + ":handle_segv=0:handle_sigbus=0:handle_abort=0";
        pid_ = fork();
        if (pid_ == 0) {
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            dup2(pair[1], 3);  // the copy is inherited: dup2 clears close-on-exec
            execl(ZQ_PROBE_HELPER_BUILT, ZQ_PROBE_HELPER_BUILT, "--serve", parent.c_str(),
                  static_cast<char *>(nullptr));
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

    // One line the helper sends, before it falls silent for ten seconds or
    // closes its end: what came, up to and with its newline.
    std::string Answer() const {
        std::string answer;
        while (answer.empty() || answer.back() != '\n') {
            struct pollfd wait = {socket_, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1) break;
            char byte = 0;
            if (read(socket_, &byte, 1) != 1) break;
            answer += byte;
        }
        return answer;
    }
    // The greeting, which comes before anything is asked.
    bool Greeted() const { return Answer() == "zqprobe protocol 3\n"; }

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
// The head of a file the library's own pre-check passed.
std::string CheckedHead(const std::string &path) { return std::to_string(path.size()) + "+\n"; }

// One request's bytes as they arrive, and the answer: "P.\n" for the bound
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
    ASSERT_TRUE(helper.Greeted());
    helper.Send(GetParam().pieces(path));
    EXPECT_EQ(helper.Answer(), GetParam().answer);
    EXPECT_EQ(helper.ExitStatus(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, ProbeRequest,
    ::testing::Values(
        ChannelCase{"whole", [](const std::string &path) { return std::vector<std::string>{Head(path) + path}; },
                    "P.\n", 0},
        ChannelCase{
            "in_pieces",
            [](const std::string &path) {
                std::string head = Head(path);
                return std::vector<std::string>{head.substr(0, 1), head.substr(1), path.substr(0, 3), path.substr(3)};
            },
            "P.\n", 0},
        ChannelCase{"a_byte_beyond_the_request",
                    [](const std::string &path) { return std::vector<std::string>{Head(path) + path + "x"}; }, "", 0},
        ChannelCase{"a_head_that_is_no_number", [](const std::string &) { return std::vector<std::string>{"x\n"}; }, "",
                    0},
        ChannelCase{"checked",
                    [](const std::string &path) { return std::vector<std::string>{CheckedHead(path) + path}; }, "P.\n",
                    0},
        ChannelCase{"a_head_without_its_newline",
                    [](const std::string &) { return std::vector<std::string>{"1234+x"}; }, "", 0},
        ChannelCase{"a_mark_without_a_length", [](const std::string &) { return std::vector<std::string>{"+\n"}; }, "",
                    0},
        ChannelCase{"a_mark_before_the_length", [](const std::string &) { return std::vector<std::string>{"+12\n"}; },
                    "", 0},
        ChannelCase{"two_marks", [](const std::string &) { return std::vector<std::string>{"12++\n"}; }, "", 0},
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
    ASSERT_TRUE(helper.Greeted());
    for (const char *fixture : {"alpha", "not_a_plugin", "beta"}) {
        const std::string path = zqtest::FixturePath(fixture);
        helper.Send({Head(path) + path});
        EXPECT_EQ(helper.Answer(), std::string(fixture) == "not_a_plugin" ? "N.\n" : "P.\n") << fixture;
    }
    EXPECT_EQ(helper.ExitStatus(), 0);
}

// A file that stays mapped after its unload ends the helper: it says so,
// then exits, and the file's destructor, which only the exit runs, crashes
// it there and not in a host.
TEST(ProbeRequests, AFileThatStaysMappedEndsTheHelperWithItsFinalisers) {
    for (auto head : {Head, CheckedHead}) {
        ProbeChannel helper;
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.Greeted());
        const std::string path = zqtest::FixturePath("exit_fault");
        helper.Send({head(path) + path});
        EXPECT_EQ(helper.Answer(), "Px\n") << head(path);
        EXPECT_EQ(helper.ExitStatus(), 128 + SIGSEGV) << head(path);
    }
}

// A file the system loader refuses is answered with the loader's own words.
TEST(ProbeRequests, ALoaderRefusalComesWithTheLoadersReason) {
    zqtest::ScratchDir dir;
    const std::string path = dir.Str() + "/not_elf.dll";
    zqtest::WriteFile(path, std::string(4096, 'x'));
    ProbeChannel helper;
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.Greeted());
    helper.Send({Head(path) + path});
    std::string answer = helper.Answer();
    ASSERT_GE(answer.size(), 4u) << answer;
    EXPECT_EQ(answer.substr(0, 2), "L.");
    EXPECT_NE(answer.find(path), std::string::npos) << answer;
}

// Only the child of the process it is told of serves: a helper whose parent
// ended before it could follow it (it is then another's child), or that is
// told no process number, ends without a greeting.
TEST(ProbeHelper, ServesOnlyTheParentItIsToldOf) {
    for (const std::string &parent : {std::to_string(getpid() + 100000), std::string("x"), std::string("1")}) {
        ProbeChannel helper(parent);
        ASSERT_TRUE(helper.Started());
        EXPECT_EQ(helper.Answer(), "") << parent;
        EXPECT_EQ(helper.ExitStatus(), 2) << parent;
    }
}

// What a plugin or the loader says reaches a log only as printable text:
// control and non-ASCII bytes escaped, spaces at the ends gone, cut to the
// room given.
TEST(ProbeText, IsEscapedTrimmedAndCut) {
    struct Case {
        std::string text;
        std::size_t room;
        const char *escaped;
    };
    const Case cases[] = {
        {"  plain text\n", 64, "plain text"},
        {"bell\a and \x1b[31mred", 64, "bell\\x07 and \\x1B[31mred"},
        {"back\\slash", 64, "back\\x5Cslash"},
        {"caf\xc3\xa9", 64, "caf\\xC3\\xA9"},
        {"abcdef", 4, "abc"},
        {"ab\x01", 5, "ab"},  // no room for the whole escape: cut before it
        {"", 8, ""},
    };
    for (const Case &c : cases) {
        char area[64];
        zqplatform::EscapeProbeText(c.text.data(), c.text.size(), area, c.room);
        EXPECT_STREQ(area, c.escaped) << c.text;
    }
}

// An answer's text comes back as it was: the host hears the loader's reason
// in its own words, whatever bytes they hold.
TEST(ProbeText, EscapedTextComesBackWhole) {
    const std::string texts[] = {"plain", "esc\x1b[2J.dll: invalid ELF header", "back\\slash \\x41", "caf\xc3\xa9",
                                 std::string(1, '\x7f')};
    for (const std::string &text : texts) {
        char escaped[zqplatform::kProbeTextLimit + 1];
        zqplatform::EscapeProbeText(text.data(), text.size(), escaped, sizeof escaped);
        char back[zqplatform::kProbeTextLimit + 1];
        zqplatform::UnescapeProbeText(escaped, back, sizeof back);
        EXPECT_EQ(std::string(back), text) << escaped;
    }
}

// An answer is a verdict, an end mark, printable text and its newline,
// within the limit; anything else is none.
TEST(ProbeText, AnswersAreCheckedWhole) {
    const std::pair<std::string, bool> cases[] = {
        {"P.\n", true},
        {"Px\n", true},
        {"Lx\n", true},
        {"L.libfoo.so.1: cannot open shared object file\n", true},
        {"U.no room\n", true},
        {"P\n", false},
        {"Q.\n", false},
        {"P?\n", false},
        {"P.", false},
        {"L.a\x01b\n", false},
        {"L." + std::string(zqplatform::kProbeTextLimit, 'a') + "\n", true},
        {"L." + std::string(zqplatform::kProbeTextLimit + 1, 'a') + "\n", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zqplatform::IsProbeAnswer(c.first.data(), c.first.size()), c.second) << c.first;
}

// A request's head, with the pre-check's mark or without, reads back as it
// was made; a head out of its form reads as none.
TEST(ProbeHead, ComesBackWithItsMark) {
    for (std::size_t length : {std::size_t{1}, std::size_t{42}, zqplatform::kProbePathLimit}) {
        for (bool checked : {false, true}) {
            char head[zqplatform::kProbeHeadLimit + 1];
            std::size_t made = zqplatform::FormatProbeHead(length, checked, head, sizeof head);
            ASSERT_NE(made, 0u) << length;
            bool marked = !checked;
            EXPECT_EQ(zqplatform::ParseProbeHead(head, made, &marked), length);
            EXPECT_EQ(marked, checked) << length;
        }
    }
    char head[zqplatform::kProbeHeadLimit + 1];
    EXPECT_EQ(zqplatform::FormatProbeHead(zqplatform::kProbePathLimit + 1, true, head, sizeof head), 0u);
    for (const std::string bad : {"+\n", "+12\n", "12++\n", "1+2\n", "012+\n", "4097+\n", "12345\n", "12-\n"}) {
        bool marked = false;
        EXPECT_EQ(zqplatform::ParseProbeHead(bad.data(), bad.size(), &marked), 0u) << bad;
    }
}

}  // namespace
