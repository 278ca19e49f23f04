// pimgr's own files as a second, unprivileged user (65534) attacks them: the
// state directory that holds the crash journal, the directory pimgr new
// writes a project into, and the temporary directory an isolated scan keeps
// when pimgr is ended by a signal.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "privilege.h"
#include "run_pimgr.h"

extern char **environ;

namespace {

using namespace clitest;

constexpr uid_t kNobody = 65534;

// Runs attack in a forked child as user and group 65534; true when it did
// what it meant to.
bool AsAttacker(const std::function<bool()> &attack) {
    pid_t child = fork();
    if (child == 0) {
        bool dropped = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
        _exit(dropped && attack() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- The state directory --------------------------------------------------------

// Each attack on the directory that holds pimgr's crash journal, and on the
// journal in it: pimgr refuses, names the directory (or the journal) and the
// rule, goes on without a journal and says so, and writes nothing where the
// attacker points. The test's state home is a sticky directory anyone may
// write to, as /tmp is, so that the attacker can put his own things there.
TEST(StateDirectory, ADirectoryOrJournalAnotherUserCouldChangeIsRefused) {
    ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
    fs::path dir = WorkDir(), vault = dir / "vault";
    CopyFixture("good", dir / "tree" / "good.dll");
    fs::create_directories(vault);
    chmod(vault.c_str(), 0700);
    fs::path home = StateDir(), state = home / "pimgr", journal = state / "journal";
    fs::create_directories(home.parent_path());
    chmod(home.parent_path().c_str(), 0755);  // other tests' pimgr made it its user's alone
    struct Case {
        const char *attack;
        std::function<bool()> his_part;  // done as 65534
        std::function<void()> roots_part;
        std::string said;
    } const cases[] = {
        {"his state directory", [&] { return mkdir(state.c_str(), 0755) == 0; }, [] {},
         state.string() + " is a directory owned by another user (uid 65534)"},
        {"his link as the state directory", [&] { return symlink(vault.c_str(), state.c_str()) == 0; }, [] {},
         state.string() + " is a link owned by another user (uid 65534)"},
        {"a state directory group and others may write to", [] { return true; },
         [&] {
             fs::create_directories(state);
             chmod(state.c_str(), 0777);
         },
         state.string() + " is writable by group or others"},
        {"a journal file of his", [] { return true; },
         [&] {
             fs::create_directories(state);
             chmod(state.c_str(), 0700);
             std::ofstream(journal.string()).flush();
             chown(journal.c_str(), kNobody, kNobody);
         },
         "Crash journal <" + journal.string() + "> not used: the file is owned by another user."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attack);
        fs::remove_all(home);
        fs::create_directories(home);
        chmod(home.c_str(), 01777);
        ASSERT_TRUE(AsAttacker(c.his_part)) << "the attacker could not set up";
        c.roots_part();
        Outcome scan = RunPimgr({"scan", (dir / "tree").string()});
        EXPECT_EQ(scan.status, 0) << "the scan goes on without a journal\n" << scan.err;
        EXPECT_NE(scan.err.find(c.said), std::string::npos) << scan.err;
        bool without = scan.err.find("going on without one") != std::string::npos ||
                       scan.err.find("Going on without a crash journal") != std::string::npos;
        EXPECT_TRUE(without) << scan.err;
        EXPECT_FALSE(fs::exists(vault / "journal")) << "root made a journal where he pointed";
        fs::file_status left = fs::symlink_status(journal);
        if (fs::is_regular_file(left)) EXPECT_EQ(fs::file_size(journal), 0u) << "root wrote his journal";
        else EXPECT_FALSE(fs::exists(left)) << "root made a journal in a directory he can change";
    }
}

// Levels pimgr finds are held to the same rule: a directory above the state
// directory that belongs to him is refused too, though pimgr made none.
TEST(StateDirectory, EveryLevelFromTheRootDownIsChecked) {
    ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "tree" / "good.dll");
    fs::path his = dir / "his-home";
    fs::create_directories(his);
    chown(his.c_str(), kNobody, kNobody);
    std::string command = "env HOME=" + Quote(his.string()) +
                          " XDG_STATE_HOME= " + PimgrCommand({"scan", (dir / "tree").string()}) + " 2>&1";
    std::string said;
    if (FILE *run = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, run)) > 0;) said.append(chunk, got);
        pclose(run);
    }
    EXPECT_NE(said.find(his.string() + " is a directory owned by another user (uid 65534)"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(his / ".local")) << "root made directories in his";
}

// --- pimgr new ------------------------------------------------------------------

// pimgr new writes only into a directory it makes, or an existing one that
// is no link, is the user's own, nobody else may write to, and is empty.
TEST(NewProject, WritesOnlyIntoADirectoryItMadeOrAnEmptyOneOfTheUsersOwn) {
    ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
    fs::path dir = WorkDir(), vault = dir / "vault";
    fs::create_directories(vault);
    chmod(vault.c_str(), 0700);
    fs::path shared = dir / "shared";  // where he may put things, as in /tmp
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    struct Case {
        const char *what;
        std::function<bool(const fs::path &)> his_part;  // done as 65534 with the target
        std::function<void(const fs::path &)> roots_part;
        int status;
        std::string said;
    } const cases[] = {
        {"his link to a root-only directory",
         [&](const fs::path &at) { return symlink(vault.c_str(), at.c_str()) == 0; }, [](const fs::path &) {}, 2,
         "it is a link"},
        {"his empty directory", [](const fs::path &at) { return mkdir(at.c_str(), 0755) == 0; },
         [](const fs::path &) {}, 2, "it belongs to another user (uid 65534)"},
        {"root's empty directory others may write to", [](const fs::path &) { return true; },
         [](const fs::path &at) {
             fs::create_directories(at);
             chmod(at.c_str(), 0777);
         },
         2, "it is writable by group or others"},
        {"root's directory holding a file", [](const fs::path &) { return true; },
         [](const fs::path &at) {
             fs::create_directories(at);
             std::ofstream((at / "notes.txt").string()) << "mine\n";
         },
         2, "it is not empty"},
        {"root's empty directory", [](const fs::path &) { return true; },
         [](const fs::path &at) { fs::create_directories(at); }, 0, "Wrote the plugin project echo"},
        {"a directory that does not exist", [](const fs::path &) { return true; }, [](const fs::path &) {}, 0,
         "Wrote the plugin project echo"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path target = shared / ("project" + std::to_string(++round));
        ASSERT_TRUE(AsAttacker([&] { return c.his_part(target); })) << "the attacker could not set up";
        c.roots_part(target);
        Outcome run = RunPimgr({"new", "echo", target.string()});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
        EXPECT_TRUE(fs::is_empty(vault)) << "written through his link";
        bool written = fs::exists(fs::symlink_status(target / "CMakeLists.txt"));
        EXPECT_EQ(written, c.status == 0) << "the project was written: " << written;
        if (c.status != 0) {
            EXPECT_NE(run.err.find("nothing written"), std::string::npos) << run.err;
        }
    }
}

// --- Temporary directories ----------------------------------------------------------

// The first child of pid (an isolated scan's), or 0 when it has none yet.
pid_t ChildOf(pid_t pid) {
    std::string children = ReadAll("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return static_cast<pid_t>(std::atol(children.c_str()));
}

// Whether process pid has a file whose name ends in file_name mapped, and
// sleeps: a child that mapped the hanging plugin and waits in its zqpInit.
bool WaitsInPlugin(pid_t pid, const std::string &file_name) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = ReadAll(proc + "/stat");
    std::size_t state = stat.rfind(')');
    if (state == std::string::npos || state + 2 >= stat.size() || stat[state + 2] != 'S') return false;
    return ReadAll(proc + "/maps").find("/" + file_name + "\n") != std::string::npos;
}

bool HoldsPimgrDirectory(const fs::path &dir) {
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("pimgr-", 0) == 0) return true;
    }
    return false;
}

// An isolated scan without the user's journal keeps one in a temporary
// directory; a pimgr ended by SIGINT, SIGTERM or SIGHUP while a plugin hangs
// removes it first, and still ends by that signal.
TEST(TemporaryDirectory, IsRemovedWhenPimgrIsEndedBySignal) {
    fs::path dir = WorkDir();
    CopyFixture("hang", dir / "tree" / "hang.dll");
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        fs::path temporary = dir / ("tmp" + std::to_string(number));
        fs::create_directories(temporary);
        std::string tmpdir = "TMPDIR=" + temporary.string(), state = "XDG_STATE_HOME=" + StateDir().string();
        std::vector<std::string> words = {PIMGR_PATH, "scan", "--isolated", "--no-journal", (dir / "tree").string()};
        std::vector<char *> argv, envp;
        for (auto &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (char **variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
        envp.push_back(tmpdir.data());
        envp.push_back(state.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pimgr = -1;
        ASSERT_EQ(posix_spawn(&pimgr, PIMGR_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The signal comes while the child hangs in the plugin, the temporary
        // directory made: not before the scan got that far.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool in_plugin = false;
        while (!in_plugin && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pid_t child = ChildOf(pimgr);
            in_plugin = HoldsPimgrDirectory(temporary) && child > 0 && WaitsInPlugin(child, "hang.dll");
        }
        EXPECT_TRUE(in_plugin) << "within 30 s, the scan made no temporary directory or no child that hangs in "
                                  "the plugin";
        kill(pimgr, number);
        int status = 0;
        while (waitpid(pimgr, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << "status " << status;
        EXPECT_FALSE(HoldsPimgrDirectory(temporary)) << "left behind";
    }
}

}  // namespace
