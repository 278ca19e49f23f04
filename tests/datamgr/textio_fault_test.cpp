// Faults that real disks and real memory give only rarely: each step of a
// file replacement failing in turn, and allocations failing one after the
// other. This program compiles the service's sources in, so that it can swap
// the steps of the platform layer and the global operator new.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "datamgr_test_util.h"
#include "privilege.h"
#include "zqdatamgr.h"
#include "zqplatform/filereplace.h"

namespace {

// Allocation number n (counting from 0) after arming fails; -1: none fails.
long g_allocations_before_failure = -1;

}  // namespace

// Every replaced form goes through these two. They are not inlined: seeing
// free() on what an operator new returned, the optimiser would warn of a
// mismatch that is none.
__attribute__((noinline)) void *AcquireBlock(std::size_t size) {
    // The counter stays at 0 once it gets there, so later allocations fail too until a test
    // disarms it. Armed with 2, it lets two allocations pass (2, 1, 0) and the third one throws.
    if (g_allocations_before_failure == 0) throw std::bad_alloc();
    if (g_allocations_before_failure > 0) --g_allocations_before_failure;
    // malloc may return null for a size of 0, but operator new must return a pointer, so at least
    // one byte is asked for.
    if (void *block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
__attribute__((noinline)) void ReleaseBlock(void *block) noexcept { std::free(block); }

// The replacement holds for the whole program, the test framework included, so a failure must be
// armed only around the call under test.
void *operator new(std::size_t size) { return AcquireBlock(size); }
void *operator new[](std::size_t size) { return AcquireBlock(size); }
// This form must not let an exception out; it reports the same failure as a null pointer.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return AcquireBlock(size);
    } catch (...) {
        return nullptr;
    }
}
// Memory from AcquireBlock comes from malloc, so the matching forms of delete must all end in
// free.
void operator delete(void *block) noexcept { ReleaseBlock(block); }
void operator delete(void *block, std::size_t) noexcept { ReleaseBlock(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { ReleaseBlock(block); }
void operator delete[](void *block) noexcept { ReleaseBlock(block); }
void operator delete[](void *block, std::size_t) noexcept { ReleaseBlock(block); }

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::ScratchDir;
using datamgr_test::StampOf;
using datamgr_test::WriteBytes;
using zqplatform::FileIdentity;
using zqplatform::FileReadResult;
using zqplatform::FileReplaceOps;
using zqplatform::ReplaceTarget;
using zqplatform::TempFile;

// The untouched steps. FileReplaceSystem() gives the table in use, which the tests change and
// afterwards set back from this one.
const FileReplaceOps &Real() { return zqplatform::DefaultFileReplaceOps(); }

// Counts of the calls that create and clean up the temporary file.
struct Calls {
    int created = 0, closed = 0, removed = 0;
} g_calls;

// Counts successes only. A failed creation leaves nothing to close or remove, so the three counts
// can be compared even then.
TempFile CountingCreate(const ReplaceTarget &target, std::string *temp_name) {
    TempFile file = Real().create_temp(target, temp_name);
    if (file != zqplatform::kNoTempFile) ++g_calls.created;
    return file;
}
int CountingClose(TempFile file) {
    // Counted before the real call, so a close that fails is counted too.
    ++g_calls.closed;
    return Real().close_file(file);
}
int CountingRemove(const ReplaceTarget &target, const std::string &temp_name) {
    ++g_calls.removed;
    return Real().remove_file(target, temp_name);
}

int FailOpenTarget(const char *, const FileIdentity &, ReplaceTarget *) { return 0; }
TempFile FailCreate(const ReplaceTarget &, std::string *) { return zqplatform::kNoTempFile; }
// Sets errno as a full disk would and writes nothing.
int FailWrite(TempFile, const char *, std::size_t) {
    errno = ENOSPC;
    return 0;
}
// Half of the data really reaches the temporary file, so there is a partial file that must not end
// up in place of the old one.
int WriteHalfThenFail(TempFile file, const char *data, std::size_t size) {
    Real().write_all(file, data, size / 2);
    errno = ENOSPC;
    return 0;
}
int FailCopyAttributes(TempFile, FileIdentity *) { return 0; }
int FailFlush(TempFile) { return 0; }
// Closes the file for real, so that no handle leaks, and then reports a failure.
int CloseButFail(TempFile file) {
    CountingClose(file);
    return 0;
}
int FailReplace(const ReplaceTarget &, const std::string &, const FileIdentity &) { return 0; }
int FailFlushDirectory(const ReplaceTarget &) { return 0; }

class TextioFault : public ::testing::Test {
protected:
    // Installs the counting steps and leaves one change, "old" to "new", pending, so the first
    // write in a test has work to do.
    void SetUp() override {
        g_calls = Calls();
        FileReplaceOps &ops = zqplatform::FileReplaceSystem();
        ops.create_temp = CountingCreate;
        ops.close_file = CountingClose;
        ops.remove_file = CountingRemove;
        path_ = dir_.PathOf("plugin.ini");
        WriteBytes(path_, kOld);
        file_ = TEXTIO_ReadFile(path_.c_str());
        ASSERT_NE(nullptr, file_);
        ASSERT_EQ(1, TEXTIO_SetValue(file_, "s", "k", "new"));
    }
    // The table of steps and the allocation counter outlive the fixture. Both are set back here
    // even if an assertion ended the test early, or the next test would inherit the failures.
    void TearDown() override {
        g_allocations_before_failure = -1;
        zqplatform::FileReplaceSystem() = Real();
        TEXTIO_FreeTextFile(file_);
    }

    static constexpr const char *kOld = "[s]\nk=old\n";
    static constexpr const char *kNew = "[s]\nk=new\n";
    ScratchDir dir_;
    std::string path_;
    SettingsFile file_ = nullptr;
};

struct StepFault {
    const char *name;
    // Replaces a single step; the others stay as SetUp left them, counting included.
    void (*inject)(FileReplaceOps &ops);
};

// gtest names the case instead of dumping its bytes.
void PrintTo(const StepFault &c, std::ostream *out) { *out << c.name; }

class TextioStepFault : public TextioFault, public ::testing::WithParamInterface<StepFault> {};

// Whichever step fails, the caller must see the failure and find the old file and nothing else. If
// no temporary file came into being, created, closed and removed are all 0, so the comparisons
// hold there as well.
TEST_P(TextioStepFault, FailedStepLeavesOldFileAndNoTemporaryFile) {
    GetParam().inject(zqplatform::FileReplaceSystem());
    EXPECT_EQ(0, TEXTIO_WriteFile(file_, 0));
    EXPECT_EQ(kOld, ReadBytes(path_));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir_.Entries());
    EXPECT_EQ(g_calls.created, g_calls.closed) << "every temporary file is closed once";
    EXPECT_EQ(g_calls.created, g_calls.removed) << "and removed";

    // No new edit is made before the second try: the failed write must not have marked the change
    // as saved.
    zqplatform::FileReplaceSystem() = Real();
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0)) << "the change is still pending";
    EXPECT_EQ(kNew, ReadBytes(path_));
}

// The directory flush is not in this table, because it comes after the replacement, when the old
// file is already gone.
const StepFault kStepFaults[] = {
    {"OpenTarget", [](FileReplaceOps &ops) { ops.open_target = FailOpenTarget; }},
    {"Create", [](FileReplaceOps &ops) { ops.create_temp = FailCreate; }},
    {"Write", [](FileReplaceOps &ops) { ops.write_all = FailWrite; }},
    {"DiskFullHalfway", [](FileReplaceOps &ops) { ops.write_all = WriteHalfThenFail; }},
    {"CopyAttributes", [](FileReplaceOps &ops) { ops.copy_attributes = FailCopyAttributes; }},
    {"Flush", [](FileReplaceOps &ops) { ops.flush_file = FailFlush; }},
    {"Close", [](FileReplaceOps &ops) { ops.close_file = CloseButFail; }},
    {"Replace", [](FileReplaceOps &ops) { ops.replace = FailReplace; }},
};

INSTANTIATE_TEST_SUITE_P(TextioSteps, TextioStepFault, ::testing::ValuesIn(kStepFaults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TextioFault, SuccessfulWriteClosesAndKeepsNothingElse) {
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
    EXPECT_EQ(kNew, ReadBytes(path_));
    EXPECT_EQ(1, g_calls.created);
    EXPECT_EQ(1, g_calls.closed);
    // The temporary file has become the settings file, so there is nothing left to remove.
    EXPECT_EQ(0, g_calls.removed);
}

// The new file is in place, but not known to be durable: report the failure
// and keep the change pending, so the next write tries again.
TEST_F(TextioFault, FailedDirectoryFlushIsReportedAfterTheReplacement) {
    zqplatform::FileReplaceSystem().flush_directory = FailFlushDirectory;
    EXPECT_EQ(0, TEXTIO_WriteFile(file_, 0));
    EXPECT_EQ(kNew, ReadBytes(path_));
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir_.Entries());
    zqplatform::FileReplaceSystem() = Real();
    // The new text is in place already, so comparing bytes could not show a second write; only the
    // stamp can.
    zqtest::FileStamp replaced = StampOf(path_);
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
    EXPECT_FALSE(zqtest::SameFile(replaced, StampOf(path_)));
}

FileReadResult ReadFails(const char *, std::string *, FileIdentity *) { return FileReadResult::kFailed; }
FileReadResult ReadFindsNothing(const char *, std::string *, FileIdentity *) { return FileReadResult::kMissing; }

// A file that cannot be read must not look like an empty one, since saving an empty handle would
// wipe out the settings. A missing file is no error and gives an empty handle.
TEST_F(TextioFault, ReadErrorGivesNullHandle) {
    zqplatform::FileReplaceSystem().read_whole = ReadFails;
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(path_.c_str()));
    zqplatform::FileReplaceSystem().read_whole = ReadFindsNothing;
    SettingsFile empty = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, empty);
    char buffer[8];
    EXPECT_EQ(0, TEXTIO_GetValue(empty, "s", "k", buffer, sizeof buffer));
    TEXTIO_FreeTextFile(empty);
}

// Runs call with allocation 0, 1, 2, ... failing until it succeeds. Each
// failed attempt must return 0 and leave no trace: check() holds after it.
template <class Call, class Check>
void FailEachAllocationInTurn(Call call, Check check) {
    for (long n = 0;; ++n) {
        // Bounds the loop in case the call fails for some other reason than memory. It also means
        // that a call under test must get by with fewer than 1000 allocations.
        ASSERT_LT(n, 1000) << "never succeeded";
        g_allocations_before_failure = n;
        int result = call();
        // Disarmed before anything else happens, because check() and the messages of the framework
        // allocate memory themselves.
        g_allocations_before_failure = -1;
        // The successful call keeps its effect, and the callers go on from there. A call with
        // three allocations fails for n = 0, 1 and 2 and succeeds for n = 3.
        if (result) return;
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        check();
        // A fatal assertion inside check() leaves check() only, so the loop has to ask for it.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

std::string ValueOf(SettingsFile file, const char *section, const char *key) {
    char buffer[64];
    return TEXTIO_GetValue(file, section, key, buffer, sizeof buffer) ? buffer : "<absent>";
}

TEST_F(TextioFault, OutOfMemoryInEditsChangesNothing) {
    ASSERT_EQ(1, TEXTIO_WriteFile(file_, 0));  // saved: a failed edit must not count as a change
    zqtest::FileStamp saved = StampOf(path_);
    // Besides the values, it makes a write that must not replace the file: a half-done edit could
    // otherwise hide as a pending change.
    auto unchanged = [&] {
        EXPECT_EQ("new", ValueOf(file_, "s", "k"));
        EXPECT_EQ("<absent>", ValueOf(file_, "s", "added"));
        EXPECT_EQ("<absent>", ValueOf(file_, "t", "k"));
        EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
        EXPECT_TRUE(zqtest::SameFile(saved, StampOf(path_)));
    };
    // The strings are too long for the space inside a usual std::string, so copying them needs
    // memory that can fail. unchanged() suits this first edit only: once the key has been added, a
    // write has something to save.
    FailEachAllocationInTurn([&] { return TEXTIO_AddKey(file_, "s", "added", "a value long enough to allocate"); },
                             [&] {
                                 EXPECT_EQ("<absent>", ValueOf(file_, "s", "added"));
                                 unchanged();
                             });
    FailEachAllocationInTurn(
        [&] { return TEXTIO_AddSection(file_, "a section name long enough to allocate"); },
        [&] { EXPECT_EQ(0, TEXTIO_AddKey(file_, "a section name long enough to allocate", "k", "v")); });
    FailEachAllocationInTurn([&] { return TEXTIO_SetValue(file_, "s", "k", "a value long enough to allocate"); },
                             [&] { EXPECT_EQ("new", ValueOf(file_, "s", "k")); });
    EXPECT_EQ(1, TEXTIO_AddKey(file_, "a section name long enough to allocate", "k", "v"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
    // Each edit appears once, however many failed attempts came before it.
    EXPECT_EQ(
        "[s]\nk=a value long enough to allocate\nadded=a value long enough to allocate\n\n"
        "[a section name long enough to allocate]\nk=v\n",
        ReadBytes(path_));
}

TEST_F(TextioFault, OutOfMemoryInReadAndWrite) {
    std::string big_file = "[s]\n";
    for (int i = 0; i < 100; ++i) big_file += "key" + std::to_string(i) + "=value\n";
    std::string other = dir_.PathOf("other.ini");
    WriteBytes(other, big_file);
    SettingsFile read = nullptr;
    // A failed read gives null, so there is nothing to check or free in between. The handle left
    // in read comes from the one attempt that succeeded.
    FailEachAllocationInTurn([&] { return (read = TEXTIO_ReadFile(other.c_str())) != nullptr; }, [] {});
    EXPECT_EQ("value", ValueOf(read, "s", "key99"));
    TEXTIO_FreeTextFile(read);

    // Memory may also run out after the replacement, while flushing the
    // directory: then the new file is whole in place.
    FailEachAllocationInTurn([&] { return TEXTIO_WriteFile(file_, 0); },
                             [&] {
                                 std::string on_disk = ReadBytes(path_);
                                 // Either text is allowed, but only as a whole; a mixture or a
                                 // shortened file fails.
                                 EXPECT_TRUE(on_disk == kOld || on_disk == kNew) << on_disk;
                                 EXPECT_EQ((std::set<std::string>{"other.ini", "plugin.ini"}), dir_.Entries());
                             });
    EXPECT_EQ(kNew, ReadBytes(path_));
    EXPECT_EQ((std::set<std::string>{"other.ini", "plugin.ini"}), dir_.Entries());
}

#ifndef _WIN32
// ---- another local user acting in the middle of a write ----
//
// The attacker runs in a child that has given up root's privileges, while
// the host's write is stopped after its data went to the temporary file.

bool RunAsNobody(const std::function<bool()> &body) {
    // fork copies stdio buffers with their contents. Emptied first, they cannot be printed a
    // second time by the child.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The order matters: after setuid has given up root, the process may no longer change its
        // groups.
        bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        // _exit skips the exit handlers and destructors, which belong to the parent's run. The
        // exit status carries the answer: 0 only if the privileges were dropped and body()
        // returned true.
        _exit(dropped && body() ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so it is tried again.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Links the two steps below with the running test: NotingCreate fills in the path, and
// WriteThenAct runs the action.
struct MidWrite {
    std::string temp_path;
    std::function<void()> action;
} g_mid_write;

TempFile NotingCreate(const ReplaceTarget &target, std::string *temp_name) {
    TempFile file = Real().create_temp(target, temp_name);
    if (file != zqplatform::kNoTempFile) g_mid_write.temp_path = target.directory_path + "/" + *temp_name;
    return file;
}

// The action runs when the data is in the temporary file but before the write goes on, so it sees
// the state in between. The result of the real step is passed on unchanged.
int WriteThenAct(TempFile file, const char *data, std::size_t size) {
    int written = Real().write_all(file, data, size);
    if (g_mid_write.action) g_mid_write.action();
    return written;
}

class TextioMidWriteAttack : public ::testing::Test {
protected:
    void SetUp() override {
        ZQ_REQUIRE_ROOT_TO_PLAY_ANOTHER_USER();
        ASSERT_EQ(chmod(dir_.Str().c_str(), 0777), 0);  // shared, as /tmp but without the sticky bit
        path_ = dir_.PathOf("plugin.ini");
        FileReplaceOps &ops = zqplatform::FileReplaceSystem();
        ops.create_temp = NotingCreate;
        ops.write_all = WriteThenAct;
    }
    void TearDown() override {
        zqplatform::FileReplaceSystem() = Real();
        // The action may refer to local variables of the finished test, so it must not outlive it.
        g_mid_write = MidWrite();
    }

    // The caller owns the handle and must free it.
    SettingsFile ReadWithChange(const char *value) {
        SettingsFile file = TEXTIO_ReadFile(path_.c_str());
        EXPECT_NE(nullptr, file);
        EXPECT_EQ(1, TEXTIO_SetValue(file, "s", "k", value));
        return file;
    }

    ScratchDir dir_;
    std::string path_;
};

// A settings file only its owner may read (an API key): while the new one
// is written, no one else can read it either.
TEST_F(TextioMidWriteAttack, TemporaryFileOfAPrivateFileIsPrivate) {
    WriteBytes(path_, "[s]\nk=old secret\n");
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    SettingsFile file = ReadWithChange("new secret");
    // Starts as true, so the test fails if the action is never run.
    bool attacker_read = true;
    g_mid_write.action = [&] {
        // The child gets a copy of g_mid_write from fork, so it knows the path that was noted just
        // before.
        attacker_read = RunAsNobody([] { return open(g_mid_write.temp_path.c_str(), O_RDONLY) >= 0; });
    };
    EXPECT_EQ(1, TEXTIO_WriteFile(file, 0));
    EXPECT_FALSE(g_mid_write.temp_path.empty());
    EXPECT_FALSE(attacker_read) << "another user opened " << g_mid_write.temp_path;
    // The replacement must keep the mode of the old file as well, not only hide the temporary one.
    EXPECT_EQ(0600u, zqtest::PermissionBitsOf(path_));
    TEXTIO_FreeTextFile(file);
}

// The settings file becomes a link to a set-user-ID root program while the
// new file is written: the program is left alone, and no file the write
// makes carries its mode.
TEST_F(TextioMidWriteAttack, LinkSwappedInDuringTheWriteLendsNoModeAndIsNotReplaced) {
    WriteBytes(path_, "[s]\nk=old\n");
    std::string program = dir_.PathOf("program");
    WriteBytes(program, "a program");
    // The leading 4 is the set-user-ID bit, which must not reach any file the write creates.
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    SettingsFile file = ReadWithChange("attacker's text");
    g_mid_write.action = [&] {
        EXPECT_TRUE(
            RunAsNobody([&] { return unlink(path_.c_str()) == 0 && symlink(program.c_str(), path_.c_str()) == 0; }));
    };
    // The path no longer leads to the file that was read, so the write has to give up.
    EXPECT_EQ(0, TEXTIO_WriteFile(file, 0));
    struct stat st;
    // lstat looks at the link itself. The stat call further down follows it, to look at the
    // program.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the attacker's link was replaced";
    EXPECT_EQ("a program", ReadBytes(program));
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(04755u, st.st_mode & 07777);
    for (const std::string &name : dir_.Entries()) {
        ASSERT_EQ(lstat(dir_.PathOf(name).c_str(), &st), 0);
        if (name != "program") {
            // 07000 covers the set-user-ID, set-group-ID and sticky bits. The program is left out
            // because it has one of them by design.
            EXPECT_EQ(0u, st.st_mode & 07000) << name;
        }
    }
    EXPECT_EQ((std::set<std::string>{"plugin.ini", "program"}), dir_.Entries()) << "no temporary file left";
    TEXTIO_FreeTextFile(file);
}
#endif

TEST(PropListFault, OutOfMemoryKeepsTheListAsItWas) {
    PropertyList first = nullptr;
    FailEachAllocationInTurn([&] { return (first = ZQPROP_PutProp(nullptr, 1, 10)) != nullptr; }, [] {});
    PropertyList list = first;
    // Adds seven more properties one by one, so that running out of memory is tried at each size
    // of the list.
    for (intptr_t key = 2; key <= 8; ++key) {
        FailEachAllocationInTurn(
            [&] {
                list = ZQPROP_PutProp(list, key, key * 10);
                // The returned list does not tell success from failure, as a failed call gives the
                // same list back. The count does: for key 3 it stays at 2 after a failure and
                // becomes 3 after a success.
                return ZQPROP_GetNumProps(list) == key ? 1 : 0;
            },
            [&] {
                // first is not updated after a successful call, so this also requires the list to
                // keep its address as it grows.
                ASSERT_EQ(first, list) << "the same list comes back";
                EXPECT_EQ(0, ZQPROP_GetProp(list, key));
                EXPECT_EQ(key - 1, ZQPROP_GetNumProps(list));
            });
    }
    // The values 10 to 80 must have come through every failed and successful call intact.
    for (intptr_t key = 1; key <= 8; ++key) EXPECT_EQ(key * 10, ZQPROP_GetProp(list, key));
    ZQPROP_FreeList(list);
}

}  // namespace
