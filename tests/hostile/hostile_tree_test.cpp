// Plugin trees that a host may meet at start-up: files that are no library
// or only part of one, special files named like plugins, directories that
// cannot be listed or vanish while listed, names and paths at and beyond
// every area's limit, very deep and very wide trees, and link loops. In each
// case the host comes up, the good plugins load, and every bad file gets at
// most a clean rejection.
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "hostile_util.h"
#include "privilege.h"
#include "zqtest.h"

namespace fs = std::filesystem;
using zqtest::Message;

namespace {

// A hang in the scan (a FIFO opened for reading, a loop without end) ends
// the test process instead of stalling the suite.
class HangGuard {
public:
    explicit HangGuard(unsigned seconds) { alarm(seconds); }
    ~HangGuard() { alarm(0); }
};

std::vector<Message> Scan(const std::string &directory) {
    zqtest::CaptureMessages();
    HangGuard guard(60);
    PIMGR_Init(nullptr, directory.c_str(), 0, 0, 0);
    return zqtest::Messages();
}

std::vector<std::string> SortedNames() {
    std::vector<std::string> names = zqtest::RegisteredNames();
    std::sort(names.begin(), names.end());
    return names;
}

std::multiset<std::string> Texts(const std::vector<Message> &messages) {
    std::multiset<std::string> texts;
    for (const auto &message : messages) texts.insert(std::to_string(message.severity) + " " + message.text);
    return texts;
}

std::vector<Message> Concat(std::vector<std::vector<Message>> parts) {
    std::vector<Message> all;
    for (auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Where the loadable segments of a built fixture end: a copy cut anywhere
// before this point lacks part of what the loader maps.
std::size_t LoadableEnd(const std::string &fixture) {
    std::size_t end = 0;
    for (const ElfW(Phdr) & segment : zqtest::ElfFile(fixture).Segments())
        if (segment.p_type == PT_LOAD) end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
    return end;
}

void WriteBytes(const fs::path &path, const std::string &bytes) { zqtest::WriteFile(path, bytes); }

// ---- files named like plugins that are no loadable library ----

struct BadFile {
    const char *label;
    std::function<void(const fs::path &)> make;
    // Readable as a library of our kind that exports none of the six names:
    // passed over without a message and without being mapped.
    bool silent = false;
};

void PrintTo(const BadFile &bad, std::ostream *out) { *out << bad.label; }

class BadPluginFile : public ::testing::TestWithParam<BadFile> {};

// The bad file sits in the start directory, a good plugin below it, so the
// scan meets the bad one first and must go on to the good one.
TEST_P(BadPluginFile, IsRejectedCleanlyAndTheScanGoesOn) {
    zqtest::ScratchDir dir;
    std::string bad = dir.Str() + "/bad.dll";
    GetParam().make(bad);
    std::string good = dir.AddFixture("alpha", "good/alpha.dll");
    std::vector<Message> messages = Scan(dir.Str());
    std::vector<Message> rejection = GetParam().silent ? std::vector<Message>{} : hostile::CouldNotOpen(bad);
    EXPECT_EQ(messages, Concat({rejection, {hostile::Loaded(good)}})) << hostile::Describe(messages);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    PIMGR_Exit();
}

void Truncated(const fs::path &path, std::size_t size) { WriteBytes(path, hostile::FixturePrefix("alpha", size)); }

const BadFile kBadFiles[] = {
    {"Empty", [](const fs::path &p) { WriteBytes(p, ""); }},
    {"Text", [](const fs::path &p) { WriteBytes(p, "This is a note, not a library.\n"); }},
    {"ElfMagicOnly",
     [](const fs::path &p) {
         WriteBytes(p,
                    "\x7f"
                    "ELF");
     }},
    {"CutInElfHeader", [](const fs::path &p) { Truncated(p, 40); }},
    {"CutInProgramHeaders", [](const fs::path &p) { Truncated(p, sizeof(ElfW(Ehdr)) + 20); }},
    {"CutInFirstSegment", [](const fs::path &p) { Truncated(p, 1000); }},
    {"CutHalfWayThroughSegments", [](const fs::path &p) { Truncated(p, LoadableEnd("alpha") / 2); }},
    {"CutOneByteShortOfSegments", [](const fs::path &p) { Truncated(p, LoadableEnd("alpha") - 1); }},
    {"WindowsDll", [](const fs::path &p) { WriteBytes(p, hostile::MinimalPeDll()); }},
    {"Executable",
     [](const fs::path &p) { zqtest::CopyFileTo(std::string(ZQ_BINARY_DIR) + "/bin/hostile_tree_tests", p); }, true},
    {"UnresolvedSymbol", [](const fs::path &p) { zqtest::CopyFileTo(zqtest::FixturePath("needs_missing_symbol"), p); }},
    {"Fifo", [](const fs::path &p) { hostile::MakeFifo(p); }},
    {"Socket", [](const fs::path &p) { hostile::MakeSocket(p); }},
    {"LinkToCharacterDevice", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); }},
    {"DanglingLink", [](const fs::path &p) { fs::create_symlink("nowhere.dll", p); }},
    {"LinkToItself", [](const fs::path &p) { fs::create_symlink(p.filename(), p); }},
};

INSTANTIATE_TEST_SUITE_P(Hostile, BadPluginFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto &info) { return std::string(info.param.label); });

// A plugin file that stays whole up to its last loadable byte and lacks only
// what the loader never reads (the section headers at its end) still loads.
TEST(HostileTree, CopyLackingOnlyItsSectionHeadersLoads) {
    zqtest::ScratchDir dir;
    std::size_t end = LoadableEnd("alpha");
    ASSERT_LT(end, hostile::FixtureSize("alpha"));
    std::string path = dir.Str() + "/cut.dll";
    Truncated(path, end);
    Scan(dir.Str());
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
}

// ---- names the Windows form of a path cannot hold ----

// On POSIX a backslash is an ordinary character in a name, but the scan's
// paths treat it as a separator: the file "a\b.dll" would be loaded as
// a/b.dll, and the directory "x\y" listed as x/y, different entries. Names
// holding a backslash are not listed; a/b.dll and x/y/c.dll load once each.
TEST(HostileTree, BackslashInANameNeverOpensAnotherFile) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a\\b.dll");
    std::string file_b = dir.AddFixture("beta", "a/b.dll");
    dir.AddFixture("gamma", "x\\y/c.dll");  // a directory named "x\y"
    std::string file_c = dir.AddFixture("delta", "x/y/c.dll");
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(Texts(messages), Texts({hostile::Loaded(file_b), hostile::Loaded(file_c)}))
        << hostile::Describe(messages);
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"beta", "delta"}));
}

// Spaces, printf conversions, 8-bit bytes, wildcard characters and line
// breaks in names: each plugin loads under its own exact path, and its
// settings file is written beside it.
TEST(HostileTree, OddCharactersInNamesArePassedThroughExactly) {
    zqtest::ScratchDir dir;
    const std::vector<std::pair<std::string, std::string>> plugins = {
        {"alpha", "with space %s %n %%/pl ug%d%s.dll"},
        {"beta", "bytes \xe9\xff\x80/\xc3\xa9t\xe9.dll"},
        {"gamma", "star*dir/q?mark*.dll"},
        {"delta", "line\nbreak/-dash\ttab.dll"},
        {"epsilon", "[brackets]/;semi=colon#.dll"},
    };
    std::vector<Message> expected;
    for (const auto &[fixture, relative] : plugins)
        expected.push_back(hostile::Loaded(dir.AddFixture(fixture, relative)));
    zqtest::InstallRecorder([](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        return PIMGR_SetKeyValue(self, nullptr, "seen", "yes");
    });
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(Texts(messages), Texts(expected)) << hostile::Describe(messages);
    PIMGR_Exit();
    for (const auto &[fixture, relative] : plugins) {
        fs::path ini = dir.Path() / fs::path(relative).replace_extension(".ini");
        EXPECT_EQ(zqtest::ReadFile(ini), "[" + fixture + "]\nseen=yes\n") << ini;
    }
}

// ---- lengths at and beyond each area ----

std::string NameOfLength(std::size_t length, const std::string &suffix) {
    return std::string(length - suffix.size(), 'n') + suffix;
}

// Library paths live in an area of 260 characters: a path of 259 opens, one
// of 260 is refused whole. Cut to 259 it would name the decoy beside it.
TEST(HostileTree, LibraryPathOneBeyondItsAreaIsRefusedNotCut) {
    zqtest::ScratchDir dir;
    std::size_t prefix = dir.Str().size() + 1;
    std::string fits = dir.AddFixture("alpha", NameOfLength(259 - prefix, "a.dll"));
    std::string beyond = dir.AddFixture("gamma", NameOfLength(260 - prefix, "g.dll"));
    ASSERT_EQ(fits.size(), 259u);
    ASSERT_EQ(beyond.size(), 260u);
    dir.AddFixture("beta", fs::path(beyond.substr(0, 259)).filename().string());  // the cut path: "...g.dl"
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(Texts(messages), Texts(Concat({{hostile::Loaded(fits)}, hostile::CouldNotOpen(beyond)})))
        << hostile::Describe(messages);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
}

// A directory is listed only when "<directory>\*.dll" fits the pattern area
// of 260: up to 253 characters. Beyond that it cannot be listed, like a
// directory without permission: no message, and no shorter pattern tried.
TEST(HostileTree, DirectoriesBeyondThePatternAreaAreNotListed) {
    zqtest::ScratchDir dir;
    std::size_t prefix = dir.Str().size() + 1;
    std::string at_limit = NameOfLength(253 - prefix, "L");
    std::string beyond = NameOfLength(254 - prefix, "B");
    std::string loads = dir.AddFixture("alpha", at_limit + "/a.dll");
    ASSERT_EQ(loads.size(), 259u);
    dir.AddFixture("beta", beyond + "/b.dll");
    dir.AddFixture("gamma", beyond + "/s/c.dll");
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(messages, std::vector<Message>{hostile::Loaded(loads)}) << hostile::Describe(messages);
}

// A tree 200 levels deep, "d/d/d/...", with a plugin at several depths. Each
// level adds two characters, so the pattern area lets the scan list files
// down to the level whose directory has 253 characters; deeper plugins are
// not reached, and the descent ends without harm.
TEST(HostileTree, TwoHundredLevelsDeepLoadsWhatThePatternAreaReaches) {
    zqtest::ScratchDir dir;
    const std::size_t root = dir.Str().size();
    const std::size_t deepest_listed = (253 - root) / 2;
    struct Placed {
        std::size_t level;
        const char *fixture;
    };
    const Placed placed[] = {
        {1, "alpha"}, {50, "beta"}, {deepest_listed, "gamma"}, {deepest_listed + 1, "delta"}, {200, "epsilon"}};
    std::string relative;
    std::vector<Message> expected;
    for (std::size_t level = 1; level <= 200; ++level) {
        relative += "d/";
        for (const Placed &p : placed) {
            if (p.level != level) continue;
            std::string path = dir.AddFixture(p.fixture, relative + "p.dll");
            if (level <= deepest_listed) expected.push_back(hostile::Loaded(path));
        }
    }
    fs::create_directories(dir.Path() / relative);
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(messages, expected) << hostile::Describe(messages);
    EXPECT_EQ(zqtest::RegisteredNames(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    PIMGR_Exit();
}

// Paths given to PIMGR_LoadByName have no scan area to pass: at and beyond
// 1024 characters they are refused by the library area, and a message that
// would pass 1999 characters is cut, never written past its area.
TEST(HostileTree, OverlongPathsByNameAreRefusedAndMessagesStayInTheirArea) {
    zqtest::ScratchDir dir;
    zqtest::CaptureMessages();
    for (std::size_t length : {1023u, 1024u, 1025u, 5000u}) {
        std::string path = dir.Str() + "/" + std::string(length - dir.Str().size() - 5, 'x') + ".dll";
        zqtest::Messages().clear();
        EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
        std::vector<Message> expected = hostile::CouldNotOpen(path);
        for (Message &message : expected) message.text = message.text.substr(0, 1999);
        EXPECT_EQ(zqtest::Messages(), expected) << length;
    }
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
}

// ---- wide trees ----

// 20,000 entries in one directory: files of other kinds, empty directories,
// empty ".dll" files and five real plugins.
TEST(HostileTree, TwentyThousandEntriesInOneDirectory) {
    zqtest::ScratchDir dir;
    constexpr int kOtherFiles = 18000, kDirectories = 1900, kEmptyDlls = 95;
    std::vector<Message> expected;
    for (const char *fixture : {"alpha", "beta", "gamma", "delta", "epsilon"})
        expected.push_back(hostile::Loaded(dir.AddFixture(fixture, std::string(fixture) + ".dll")));
    for (int i = 0; i < kOtherFiles; ++i) WriteBytes(dir.Path() / ("f" + std::to_string(i) + ".txt"), "");
    for (int i = 0; i < kDirectories; ++i) fs::create_directory(dir.Path() / ("d" + std::to_string(i)));
    for (int i = 0; i < kEmptyDlls; ++i) {
        std::string path = dir.Str() + "/e" + std::to_string(i) + ".dll";
        WriteBytes(path, "");
        for (const Message &message : hostile::CouldNotOpen(path)) expected.push_back(message);
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 20000);
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(Texts(messages), Texts(expected));
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"alpha", "beta", "delta", "epsilon", "gamma"}));
    PIMGR_Exit();
}

// ---- link loops ----

// Two sibling directories that lead into each other, and a ring of twenty
// directories each linking to the next: the scan ends, and every plugin is
// registered once (the later finds of the same file are duplicates).
TEST(HostileTree, DirectoryLinkLoopsEnd) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "one/a.dll");
    dir.AddFixture("beta", "two/b.dll");
    fs::create_directory_symlink("../two", dir.Path() / "one" / "to_two");
    fs::create_directory_symlink("../one", dir.Path() / "two" / "to_one");
    constexpr int kRing = 20;
    for (int i = 0; i < kRing; ++i) {
        fs::path member = dir.Path() / "ring" / ("r" + std::to_string(i));
        fs::create_directories(member);
        fs::create_directory_symlink("../r" + std::to_string((i + 1) % kRing), member / "next");
    }
    dir.AddFixture("gamma", "ring/r7/c.dll");
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    for (const Message &message : messages) {
        bool expected_kind = message.severity == 0 || message.text == "Plugin already loaded with this UUID." ||
                             message.text.find("> not loaded.") != std::string::npos;
        EXPECT_TRUE(expected_kind) << message.text;
    }
}

// A directory reached through two links (and by its own name) is entered
// once: its plugin is loaded once, with no duplicate to reject.
TEST(HostileTree, DirectoryReachedThroughTwoLinksIsLoadedOnce) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "real/a.dll");
    fs::create_directory_symlink("real", dir.Path() / "first");
    fs::create_directory_symlink("real", dir.Path() / "second");
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"alpha"}));
    ASSERT_EQ(messages.size(), 1u) << hostile::Describe(messages);
    EXPECT_EQ(messages[0].severity, 0);
}

// Forty levels, each with two links to the next: 2^40 paths, but only
// forty directories. The scan enters each once, so it ends at once.
TEST(HostileTree, AcyclicLinkFarmCostsItsDirectoriesNotItsPaths) {
    zqtest::ScratchDir dir;
    constexpr int kLevels = 40;
    const fs::path farm = dir.Path() / "farm";
    for (int level = 1; level <= kLevels; ++level) fs::create_directories(farm / ("level" + std::to_string(level)));
    fs::create_directory(dir.Path() / "plugins");
    for (int level = 0; level < kLevels; ++level) {
        fs::path from = level == 0 ? dir.Path() / "plugins" : farm / ("level" + std::to_string(level));
        fs::path next = farm / ("level" + std::to_string(level + 1));
        fs::create_directory_symlink(next, from / "a");
        fs::create_directory_symlink(next, from / "b");
    }
    dir.AddFixture("alpha", "farm/level40/a.dll");
    std::vector<Message> messages = Scan((dir.Path() / "plugins").generic_string());
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(messages.size(), 1u) << hostile::Describe(messages);
}

// ---- directories that cannot be listed ----

// Without read permission a directory cannot be listed; without search
// permission its entries cannot be opened. As root neither applies, so the
// scan runs in a child that has given up root's privileges.
TEST(HostileTree, UnreadableDirectoriesAreSkippedAndTheScanGoesOn) {
    zqtest::ScratchDir dir;
    std::string before = dir.AddFixture("alpha", "a.dll");
    std::string secret = dir.AddFixture("gamma", "secret.dll");
    dir.AddFixture("beta", "locked/b.dll");
    dir.AddFixture("epsilon", "unsearchable/e.dll");
    std::string after = dir.AddFixture("delta", "open/d.dll");
    hostile::OpenToEveryone(dir.Path() / "open");
    hostile::OpenToEveryone(dir.Path());
    fs::permissions(dir.Path() / "locked", fs::perms::none);
    fs::permissions(dir.Path() / "unsearchable",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(secret, fs::perms::none);

    hostile::ChildRun run = hostile::RunInChild(
        [&](std::string &output) {
            std::vector<Message> messages = Scan(dir.Str());
            std::ostringstream out;
            for (const std::string &name : SortedNames()) out << "name " << name << "\n";
            for (const Message &message : messages) out << message.severity << " " << message.text << "\n";
            output = out.str();
        },
        true);
    fs::permissions(dir.Path() / "locked", fs::perms::owner_all);
    fs::permissions(dir.Path() / "unsearchable", fs::perms::owner_all);
    if (run.exit_code == hostile::kCouldNotDropRoot) ZQ_SKIP_WITHOUT_PRIVILEGE("cannot give up root's privileges here");
    ASSERT_TRUE(run.exited_normally) << "signal " << run.signal;

    // The unsearchable directory lists its names but cannot open them; the
    // order of its entries and of the other directories is the platform's.
    std::string unsearchable = dir.Str() + "/unsearchable/e.dll";
    std::multiset<std::string> expected;
    for (const char *name : {"alpha", "delta"}) expected.insert(std::string("name ") + name);
    for (const auto &message : Concat({{hostile::Loaded(before), hostile::Loaded(after)},
                                       hostile::CouldNotOpen(secret),
                                       hostile::CouldNotOpen(unsearchable)}))
        expected.insert(std::to_string(message.severity) + " " + message.text);
    std::multiset<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines, expected) << run.output;
}

// ---- directories that change while they are listed ----

// alpha's zqpInit runs while its own directory is being listed and removes
// that directory with everything in it. The listing ends or yields names
// that no longer open; the scan goes on with the rest of the tree.
TEST(HostileTree, DirectoryRemovedWhileItsFilesAreListed) {
    zqtest::ScratchDir dir;
    fs::path doomed = dir.Path() / "doomed";
    std::string first = dir.AddFixture("alpha", "doomed/a.dll");
    for (int i = 0; i < 200; ++i) WriteBytes(doomed / ("e" + std::to_string(i) + ".dll"), "");
    dir.AddFixture("gamma", "doomed/sub/c.dll");
    std::string elsewhere = dir.AddFixture("beta", "elsewhere/b.dll");
    zqtest::InstallRecorder([doomed](const std::string &tag, PluginDescriptor *, intptr_t, intptr_t) {
        if (tag == "alpha") fs::remove_all(doomed);
        return 1;
    });
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_FALSE(fs::exists(doomed));
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"alpha", "beta"}));
    std::multiset<std::string> texts = Texts(messages);
    EXPECT_EQ(texts.count("0 Plugin <" + first + "> loaded."), 1u);
    EXPECT_EQ(texts.count("0 Plugin <" + elsewhere + "> loaded."), 1u);
    for (const Message &message : messages) {
        if (message.severity == 0) continue;
        bool empty_dll = message.text.find("/doomed/e") != std::string::npos;
        EXPECT_TRUE(empty_dll) << message.text;
    }
    PIMGR_Exit();
}

// alpha's zqpInit runs inside the listing of top's subdirectories and
// replaces top by a file of the same name: the directories not yet entered
// are gone (or no longer directories), and the scan ends cleanly.
TEST(HostileTree, DirectoryReplacedByAFileWhileItsSubdirectoriesAreListed) {
    zqtest::ScratchDir dir;
    fs::path top = dir.Path() / "top";
    dir.AddFixture("alpha", "top/s0/a.dll");
    for (int i = 1; i < 50; ++i) fs::create_directories(top / ("s" + std::to_string(i)) / "deeper");
    std::string after = dir.AddFixture("beta", "zz/b.dll");
    zqtest::InstallRecorder([top](const std::string &tag, PluginDescriptor *, intptr_t, intptr_t) {
        if (tag != "alpha") return 1;
        fs::remove_all(top);
        WriteBytes(top, "now a file");
        return 1;
    });
    std::vector<Message> messages = Scan(dir.Str());
    EXPECT_TRUE(fs::is_regular_file(top));
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"alpha", "beta"}));
    for (const Message &message : messages) EXPECT_EQ(message.severity, 0) << message.text;
    PIMGR_Exit();
}

// ---- plugins run in the host's process ----

// Nothing can stop a plugin from crashing its host: its code runs in the
// host's process, on the host's thread.
//
// The child of a death test runs the whole test again, tree and all; its
// plugin removes that tree before it crashes, so nothing is left behind.
TEST(HostileTreeDeathTest, PluginCrashingInItsInitTakesTheHostDown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "a.dll");
    static fs::path tree;
    tree = dir.Path();
    EXPECT_DEATH(
        {
            zqtest::InstallRecorder([](const std::string &, PluginDescriptor *, intptr_t, intptr_t) -> int {
                std::fprintf(stderr, "plugin crashing in its init\n");
                fs::remove_all(tree);
                std::abort();
            });
            PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
        },
        "plugin crashing in its init");
}

}  // namespace
