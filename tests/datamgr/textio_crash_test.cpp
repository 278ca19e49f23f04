// A process killed in the middle of writing a settings file must leave the
// old file or the new one on disk, whole.
//
// The writer is this same program, started again with ZQ_CRASH_WRITER naming
// the file: it then writes for ever from a static initializer, before the
// tests' main() could run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::ScratchDir;
using datamgr_test::WriteBytes;

constexpr const char *kWriterVariable = "ZQ_CRASH_WRITER";

constexpr int kSections = 200;
constexpr int kKeysPerSection = 50;
constexpr std::size_t kValueSize = 100;  // about 1.1 MB in all: a write takes a while
constexpr int kMinRounds = 20;
constexpr int kMaxRounds = 60;
constexpr int kWantedKillsWhileWriting = 8;

std::string Key(int k) { return "key" + std::to_string(k); }
std::string Section(int s) { return "section" + std::to_string(s); }

// The whole file with every value made of one letter.
std::string Contents(char letter) {
    std::string text;
    for (int s = 0; s < kSections; ++s) {
        text += "[" + Section(s) + "]\n";
        for (int k = 0; k < kKeysPerSection; ++k) text += Key(k) + "=" + std::string(kValueSize, letter) + "\n";
    }
    return text;
}

bool SetAll(SettingsFile file, char letter) {
    std::string value(kValueSize, letter);
    for (int s = 0; s < kSections; ++s)
        for (int k = 0; k < kKeysPerSection; ++k)
            if (!TEXTIO_SetValue(file, Section(s).c_str(), Key(k).c_str(), value.c_str())) return false;
    return true;
}

// The child: flips the file between the two contents for ever, and reports
// each finished write with one byte on its standard output.
[[noreturn]] void WriteForEver(const std::string &path) {
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    char value[8];
    if (!file || !TEXTIO_GetValue(file, Section(0).c_str(), Key(0).c_str(), value, sizeof value)) std::_Exit(2);
    char letter = value[0] == 'A' ? 'B' : 'A';
    for (;;) {
        if (!SetAll(file, letter) || !TEXTIO_WriteFile(file, 0)) std::_Exit(3);
        if (std::fputc('w', stdout) == EOF || std::fflush(stdout) != 0) std::_Exit(4);
        letter = letter == 'A' ? 'B' : 'A';
    }
}

const bool g_is_writer = [] {
    if (const char *path = std::getenv(kWriterVariable)) WriteForEver(path);
    return false;
}();

TEST(TextioCrash, FileIsAlwaysOldOrNewWhole) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    const std::string all_a = Contents('A'), all_b = Contents('B');
    WriteBytes(path, all_a);

    std::random_device seed_source;
    unsigned seed = seed_source();
    std::printf("random seed %u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 30000);

    int kills_while_writing = 0, rounds = 0, both_seen = 0;
    for (; rounds < kMaxRounds && (rounds < kMinRounds || kills_while_writing < kWantedKillsWhileWriting); ++rounds) {
        const std::size_t entries_before = dir.Entries().size();
        std::unique_ptr<zqtest::ChildProcess> child = zqtest::StartChild(zqtest::SelfPath(), kWriterVariable, path);
        ASSERT_NE(nullptr, child);
        char byte;
        bool child_wrote = child->ReadByte(&byte);  // it is in its loop now
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        bool killed = child->Kill();
        ASSERT_TRUE(child_wrote) << "the writer failed before its first write";
        ASSERT_TRUE(killed) << "the writer stopped on its own";

        std::string on_disk = ReadBytes(path);
        ASSERT_TRUE(on_disk == all_a || on_disk == all_b)
            << "round " << rounds << ": a torn file of " << on_disk.size() << " bytes";
        both_seen |= on_disk == all_a ? 1 : 2;
        if (dir.Entries().size() > entries_before) ++kills_while_writing;  // it left a temporary file behind
    }
    std::printf("%d rounds, %d of them killed the writer in the middle of a write\n", rounds, kills_while_writing);
    EXPECT_EQ(3, both_seen) << "the writer should have left each content at least once";
    // Only a kill that lands inside a write tries what the name says.
    if (kills_while_writing == 0)
        GTEST_SKIP() << "none of " << rounds << " kills landed in the middle of a write: nothing shown here";
}

}  // namespace
