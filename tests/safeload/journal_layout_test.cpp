// The crash journal's layout, which the manager writes and reads and pimgr
// reads: records read back exactly as written, whatever bytes the path holds,
// and damaged text is passed over without reading past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zqplatform/journallayout.h"

namespace {

using zqplatform::FileIdentity;
using zqplatform::JournalRecord;

std::string Record(char kind, const FileIdentity &identity, const std::string &path) {
    char area[zqplatform::kJournalSlotSize];
    std::size_t length = zqplatform::FormatJournalRecord(kind, identity, path.c_str(), area, sizeof area);
    return std::string(area, length);
}

// A journal file: the slot holds slot_record (padded as the manager pads it), then the quarantine lines.
std::string Journal(const std::string &slot_record, const std::string &quarantine) {
    std::string slot = slot_record;
    slot.resize(zqplatform::kJournalSlotSize - 1, ' ');
    return zqplatform::kJournalMagic + slot + "\n" + quarantine;
}

std::string PathOf(const JournalRecord &record) { return std::string(record.path, record.path_length); }

// Every line NextQuarantined reads from the text of a journal.
std::vector<std::string> Quarantined(const std::string &journal) {
    std::vector<std::string> paths;
    const char *at = journal.data() + zqplatform::kJournalQuarantineAt;
    JournalRecord record{};
    while (zqplatform::NextQuarantined(&at, journal.data() + journal.size(), &record)) paths.push_back(PathOf(record));
    return paths;
}

TEST(JournalLayout, WrittenRecordsReadBackWhole) {
    const FileIdentity extremes[] = {
        {2049, 1234567, 16384, 1765000000123456789},
        {0, 0, 0, 0},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX},
        {1, 2, 3, INT64_MIN},  // a write time before 1970 is negative
        {1, 2, 3, -1},
    };
    const std::string paths[] = {
        "/plugins/a.dll",
        " leading space.dll",  // a relative path may begin with blanks
        "\tplugins/b.dll",         "line\nbreak.dll",
        "Q 1 2 3 4 5 x\n",  // looks like a record itself
        "\xff\xfe not UTF-8 \xc3", "ends in a blank ", std::string(4000, 'p'),
    };
    for (const FileIdentity &identity : extremes) {
        for (const std::string &path : paths) {
            std::string text = Record('Q', identity, path) + "Q 1 2 3 4 1 y\n";
            JournalRecord record{};
            const char *next = nullptr;
            ASSERT_TRUE(zqplatform::ParseJournalRecord(text.data(), text.data() + text.size(), &record, &next)) << text;
            EXPECT_EQ(record.kind, 'Q');
            EXPECT_EQ(PathOf(record), path);
            EXPECT_EQ(record.identity.device, identity.device);
            EXPECT_EQ(record.identity.file, identity.file);
            EXPECT_EQ(record.identity.size, identity.size);
            EXPECT_EQ(record.identity.write_time, identity.write_time);
            EXPECT_EQ(std::string(next), "Q 1 2 3 4 1 y\n") << "next is the following record";
        }
    }
}

TEST(JournalLayout, DamagedRecordsAreNoRecords) {
    const std::string written = Record('Q', {1, 2, 3, 4}, "/p/a.dll");
    const std::string cases[] = {
        "",
        "Q",
        written.substr(0, written.size() - 1),  // unfinished: no line end
        written.substr(0, 12),
        "Q 1 2 3 4 9 /p/a.dll\n",  // the path is shorter than its length says
        "Q 1 2 3 4 7 /p/a.dll\n",  // and longer: no line end where it should be
        "Q 1 2 x 4 8 /p/a.dll\n",
        "Q 1 2 3 4 -8 /p/a.dll\n",                      // a length is never negative
        "Q 1 2 3 4 18446744073709551615 \n\n/p/a.dll",  // a length one past the end of memory
        "Q 1 2 3 4 99999999999999999999999 /p/a.dll\n",
        "Q 18446744073709551616 2 3 4 8 /p/a.dll\n",  // out of range
        "Q 1 2 3 9223372036854775808 8 /p/a.dll\n",
    };
    for (const std::string &text : cases) {
        JournalRecord record{};
        const char *next = nullptr;
        EXPECT_FALSE(zqplatform::ParseJournalRecord(text.data(), text.data() + text.size(), &record, &next)) << text;
        EXPECT_EQ(next, nullptr) << text;
    }
}

TEST(JournalLayout, WhatHoldsAJournal) {
    std::string idle = Journal("-", "");
    EXPECT_TRUE(zqplatform::HoldsJournal(idle.data(), idle.size()));
    EXPECT_EQ(idle.size(), zqplatform::kJournalQuarantineAt);
    EXPECT_FALSE(zqplatform::HoldsJournal(idle.data(), idle.size() - 1)) << "a truncated slot";
    std::string other = idle;
    other[10] = '2';  // "ZQJOURNAL 2"
    EXPECT_FALSE(zqplatform::HoldsJournal(other.data(), other.size()));
    EXPECT_FALSE(zqplatform::HoldsJournal("", 0));
}

TEST(JournalLayout, OnlyAStepStillRunningIsUnfinished) {
    const FileIdentity identity{1, 2, 3, 4};
    std::string running = Record('L', identity, "/p/crash.dll");
    std::string returned = running;
    returned[0] = '-';
    std::string too_long = "L 1 2 3 4 4400 " + std::string(4400, 'x') + "\n";
    struct Case {
        std::string journal;
        const char *unfinished;  // nullptr: none
    } cases[] = {
        {Journal(running, ""), "/p/crash.dll"},
        {Journal(running + "longer record left from before\n", Record('Q', identity, "/q.dll")), "/p/crash.dll"},
        {Journal(returned, ""), nullptr},
        {Journal("-", ""), nullptr},
        {Journal(running.substr(0, running.size() - 1), ""), nullptr},  // its line end overwritten
        {zqplatform::kJournalMagic + too_long, nullptr},                // runs past the slot
    };
    for (const Case &c : cases) {
        JournalRecord step{};
        bool found = zqplatform::ReadUnfinishedStep(c.journal.data(), &step);
        EXPECT_EQ(found, c.unfinished != nullptr) << c.journal.substr(0, 80);
        if (found && c.unfinished) {
            EXPECT_EQ(PathOf(step), c.unfinished);
        }
    }
}

TEST(JournalLayout, QuarantineEndsAtTheFirstDamagedLine) {
    const FileIdentity identity{1, 2, 3, 4};
    std::string a = Record('Q', identity, "/a.dll");
    std::string b = Record('Q', identity, " b.dll\n");
    std::string c = Record('Q', identity, "/c.dll");
    using Paths = std::vector<std::string>;
    EXPECT_EQ(Quarantined(Journal("-", "")), Paths{});
    EXPECT_EQ(Quarantined(Journal("-", a + b + c)), (Paths{"/a.dll", " b.dll\n", "/c.dll"}));
    EXPECT_EQ(Quarantined(Journal("-", a + b + c.substr(0, c.size() - 1))), (Paths{"/a.dll", " b.dll\n"}));
    EXPECT_EQ(Quarantined(Journal("-", a + "garbage\n" + c)), Paths{"/a.dll"});
    EXPECT_EQ(Quarantined(Journal("-", a + Record('L', identity, "/l.dll") + c)), Paths{"/a.dll"});
}

}  // namespace
