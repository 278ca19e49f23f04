/*
 * Builds odd files for tests and runs test code in a forked child whose result comes back through
 * a pipe. RunInChild ties the low-level helpers together: the child may call DropRoot, fills a
 * string and sends it with WriteAll, while the parent collects it with ReadAll and then reaps the
 * child. Failures are recorded through GoogleTest in the calling process, so a helper that fails
 * there marks the running test as failed.
 */
#include "hostile_util.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

void zqtest::PrintTo(const Message &message, std::ostream *out) {
    *out << "[" << message.severity << "] " << message.text;
}

namespace hostile {
namespace {

constexpr uid_t kNobody = 65534;
constexpr unsigned kChildSeconds = 60;

void PutLittleEndian(std::string &bytes, std::size_t at, uint32_t value, int width) {
    // Lowest byte first: 0x8664 with width 2 is stored as 0x64, then 0x86.
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The order matters: once setuid gives up root, the process may no longer change its groups.
bool DropRoot() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        // An error other than an interrupted call ends the loop, and the text read so far is
        // returned.
        if (n < 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

void WriteAll(int fd, const std::string &text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // write may take only part of the text, so the next round continues after the bytes
        // already sent.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string MinimalPeDll() {
    constexpr std::size_t kPeOffset = 0x40, kCoffSize = 20, kOptionalSize = 0xF0;
    // 64 + 4 + 20 + 240 = 328 bytes, and each field not set below stays zero.
    std::string bytes(kPeOffset + 4 + kCoffSize + kOptionalSize, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    PutLittleEndian(bytes, 0x3C, kPeOffset, 4);  // e_lfanew
    // The explicit length keeps the two null bytes, at which a plain C string would end.
    bytes.replace(kPeOffset, 4, std::string("PE\0\0", 4));
    std::size_t coff = kPeOffset + 4;
    PutLittleEndian(bytes, coff + 0, 0x8664, 2);  // machine: x86-64
    PutLittleEndian(bytes, coff + 16, kOptionalSize, 2);
    PutLittleEndian(bytes, coff + 18, 0x2022, 2);        // executable image, large addresses, DLL
    PutLittleEndian(bytes, coff + kCoffSize, 0x20B, 2);  // optional header: PE32+
    return bytes;
}

std::size_t FixtureSize(const std::string &fixture) { return fs::file_size(zqtest::FixturePath(fixture)); }

std::string FixturePrefix(const std::string &fixture, std::size_t size) {
    std::string whole = zqtest::ReadFile(zqtest::FixturePath(fixture));
    // This check doesn't stop the function: with too large a size the test fails and substr
    // returns the whole file.
    EXPECT_LE(size, whole.size());
    return whole.substr(0, size);
}

void MakeFifo(const fs::path &path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path; }

void MakeSocket(const fs::path &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that strcpy has room for the terminating null.
    ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
    std::strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
    ASSERT_EQ(listen(fd, 1), 0);
    // The descriptor stays open: the socket file is what the scan meets.
}

std::vector<zqtest::Message> CouldNotOpen(const std::string &path) {
    return {{2, "Could not open plugin <" + path + ">."}, {2, "Plugin <" + path + "> not loaded."}};
}

zqtest::Message Loaded(const std::string &path) { return {0, "Plugin <" + path + "> loaded."}; }

std::string Describe(const std::vector<zqtest::Message> &messages) {
    std::ostringstream out;
    for (const auto &message : messages) out << "  [" << message.severity << "] " << message.text << "\n";
    return out.str();
}

ChildRun RunInChild(const std::function<void(std::string &output)> &body, bool drop_root) {
    ChildRun run;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (child == 0) {
        close(pipe_ends[0]);
        alarm(kChildSeconds);
        if (drop_root && geteuid() == 0 && !DropRoot()) _exit(kCouldNotDropRoot);
        std::string output;
        body(output);
        // Sent only after body returns, so a child killed inside body yields empty output.
        WriteAll(pipe_ends[1], output);
        close(pipe_ends[1]);
        // _exit skips the exit handlers and static destructors inherited from the test process.
        _exit(0);
    }
    // ReadAll sees end of file only when every write end is closed, including the parent's own.
    close(pipe_ends[1]);
    // Reading comes before waitpid, since a child with more output than the pipe holds would block
    // in write and never exit.
    run.output = ReadAll(pipe_ends[0]);
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.exited_normally = WIFEXITED(status);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

void OpenToEveryone(const fs::path &path) {
    const fs::path stop = fs::temp_directory_path();
    // With /tmp as the temporary directory, /tmp/a/b changes b, then a, and leaves /tmp itself
    // alone.
    for (fs::path at = path; !at.empty() && at != at.root_path() && at != stop; at = at.parent_path()) {
        std::error_code ignored;
        fs::permissions(at,
                        fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                        fs::perm_options::add, ignored);
    }
}

}  // namespace hostile
