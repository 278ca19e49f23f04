// The crash journal's layout, which the manager writes and reads and pimgr
// reads: records read back exactly as written, whatever bytes the path holds,
// and damaged text is passed over without reading past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zqportable/journallayout.h"

namespace {

using zqplatform::FileIdentity;
using zqplatform::JournalRecord;

std::string Record(char kind, const FileIdentity &identity, const std::string &path) {
    char area[zqplatform::kJournalSlotSize];
    std::size_t length = zqplatform::FormatJournalRecord(kind, identity, path.c_str(), area, sizeof area);
    return std::string(area, length);
}

std::string Quarantine(const FileIdentity &identity, const std::string &path, const std::string &reason = "why") {
    char area[zqplatform::kJournalSlotSize + zqplatform::kJournalReasonLimit + 32];
    std::size_t length = zqplatform::FormatQuarantineRecord(identity, path.c_str(), reason.c_str(), area, sizeof area);
    return std::string(area, length);
}

std::string Known(const FileIdentity &identity, char verdict) {
    char area[128];
    return std::string(area, zqplatform::FormatKnownRecord(identity, verdict, area, sizeof area));
}

// A journal file: the slot holds slot_record (padded as the manager pads it), then the quarantine lines.
std::string Journal(const std::string &slot_record, const std::string &quarantine) {
    std::string slot = slot_record;
    slot.resize(zqplatform::kJournalSlotSize - 1, ' ');
    return zqplatform::kJournalMagic + slot + "\n" + quarantine;
}

std::string PathOf(const JournalRecord &record) { return std::string(record.path, record.path_length); }

// Every line NextQuarantined reads from the text of a journal.
std::vector<std::string> Quarantined(const std::string &journal, int version = 2) {
    std::vector<std::string> paths;
    const char *at = journal.data() + zqplatform::kJournalQuarantineAt;
    JournalRecord record{};
    while (zqplatform::NextQuarantined(&at, journal.data() + journal.size(), &record, version))
        paths.push_back(PathOf(record));
    return paths;
}

TEST(JournalLayout, WrittenRecordsReadBackWhole) {
    const FileIdentity extremes[] = {
        {2049, 1234567, 16384, 1765000000123456789, 1765000000987654321},
        {0, 0, 0, 0, 0},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX, INT64_MAX},
        {1, 2, 3, INT64_MIN, INT64_MIN},  // a time before 1970 is negative
        {1, 2, 3, -1, -1},
    };
    const std::string paths[] = {
        "/plugins/a.dll",
        " leading space.dll",  // a relative path may begin with blanks
        "\tplugins/b.dll",         "line\nbreak.dll",
        "Q 1 2 3 4 5 x\n",  // looks like a record itself
        "\xff\xfe not UTF-8 \xc3", "ends in a blank ", std::string(4000, 'p'),
    };
    const std::string reasons[] = {"crashed in the probe: signal 11", "", "two\nlines ", "Q 1 2 3 4 5 1 x 1 y\n"};
    for (const FileIdentity &identity : extremes) {
        for (const std::string &path : paths) {
            for (const std::string &reason : reasons) {
                std::string text = Quarantine(identity, path, reason) + "K 1 2 3 4 5 P\n";
                JournalRecord record{};
                const char *next = nullptr;
                ASSERT_TRUE(zqplatform::ParseJournalRecord(text.data(), text.data() + text.size(), &record, &next))
                    << text;
                EXPECT_EQ(record.kind, 'Q');
                EXPECT_EQ(PathOf(record), path);
                EXPECT_EQ(std::string(record.reason, record.reason_length), reason);
                EXPECT_EQ(record.identity.device, identity.device);
                EXPECT_EQ(record.identity.file, identity.file);
                EXPECT_EQ(record.identity.size, identity.size);
                EXPECT_EQ(record.identity.write_time, identity.write_time);
                EXPECT_EQ(record.identity.change_time, identity.change_time);
                EXPECT_EQ(std::string(next), "K 1 2 3 4 5 P\n") << "next is the following record";
            }
        }
        for (char verdict : {'P', 'N', 'R'}) {
            std::string text = Known(identity, verdict);
            JournalRecord record{};
            const char *next = nullptr;
            ASSERT_TRUE(zqplatform::ParseJournalRecord(text.data(), text.data() + text.size(), &record, &next)) << text;
            EXPECT_EQ(record.kind, 'K');
            EXPECT_EQ(record.verdict, verdict);
            EXPECT_EQ(record.identity.change_time, identity.change_time);
            EXPECT_EQ(next, text.data() + text.size());
        }
    }
}

// The bytes the writer puts down, pinned: a change of the layout (a field's
// order, its spelling, a separator) fails here, even where the parser was
// changed to match and the round trip above still passes.
TEST(JournalLayout, RecordsAreWrittenByteForByte) {
    const FileIdentity identity{2049, 1234567, 16384, 1765000000123456789, -1};
    EXPECT_EQ(Record('L', identity, "/plugins/a b.dll"),
              "L 2049 1234567 16384 1765000000123456789 -1 16 /plugins/a b.dll\n");
    EXPECT_EQ(Quarantine(identity, "/plugins/a b.dll", "crashed in the probe: signal 11"),
              "Q 2049 1234567 16384 1765000000123456789 -1 16 /plugins/a b.dll 31 crashed in the probe: signal 11\n");
    EXPECT_EQ(Quarantine({0, 0, 0, 0, 0}, "/x.dll", ""), "Q 0 0 0 0 0 6 /x.dll 0 \n");
    EXPECT_EQ(Known({UINT64_MAX, 1, 2, INT64_MIN, 3}, 'R'), "K 18446744073709551615 1 2 -9223372036854775808 3 R\n");
}

// A reason is cut when written, and a longer one is refused when read.
TEST(JournalLayout, ReasonIsBounded) {
    std::string text = Quarantine({1, 2, 3, 4, 5}, "/a.dll", std::string(5000, 'r'));
    JournalRecord record{};
    const char *next = nullptr;
    ASSERT_TRUE(zqplatform::ParseJournalRecord(text.data(), text.data() + text.size(), &record, &next));
    EXPECT_EQ(record.reason_length, zqplatform::kJournalReasonLimit);
    std::string longer = "Q 1 2 3 4 5 6 /a.dll 513 " + std::string(513, 'r') + "\n";
    EXPECT_FALSE(zqplatform::ParseJournalRecord(longer.data(), longer.data() + longer.size(), &record, &next));
}

TEST(JournalLayout, DamagedRecordsAreNoRecords) {
    const std::string written = Quarantine({1, 2, 3, 4, 5}, "/p/a.dll", "why");
    const std::string cases[] = {
        "",
        "Q",
        written.substr(0, written.size() - 1),  // unfinished: no line end
        written.substr(0, 12),
        "Q 1 2 3 4 5 8 /p/a.dll\n",        // no reason: a record of version 1 read as version 2
        "Q 1 2 3 4 5 9 /p/a.dll 3 why\n",  // the path is shorter than its length says
        "Q 1 2 3 4 5 7 /p/a.dll 3 why\n",  // and longer: no blank where it should be
        "Q 1 2 3 4 5 8 /p/a.dll 4 why\n",  // the reason is shorter than its length says
        "Q 1 2 x 4 5 8 /p/a.dll 3 why\n",
        "Q 1 2 3 4 5 -8 /p/a.dll 3 why\n",                // a length is never negative
        "Q 1 2 3 4 5 18446744073709551615 \n\n/p/a.dll",  // a length one past the end of memory
        "Q 1 2 3 4 5 8 /p/a.dll 18446744073709551615 why\n",
        "Q 1 2 3 4 5 99999999999999999999999 /p/a.dll 3 why\n",
        "Q 18446744073709551616 2 3 4 5 8 /p/a.dll 3 why\n",  // out of range
        "Q 1 2 3 9223372036854775808 5 8 /p/a.dll 3 why\n",
        "K 1 2 3 4 5 X\n",  // no such verdict
        "K 1 2 3 4 5 P",    // no line end
        "K 1 2 3 4 5 PP\n",
        "K 1 2 3 4 P\n",  // no change time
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
    EXPECT_EQ(zqplatform::JournalVersion(idle.data(), idle.size()), 2);
    std::string older = idle;
    older[10] = '1';  // "ZQJOURNAL 1" is still read
    EXPECT_EQ(zqplatform::JournalVersion(older.data(), older.size()), 1);
    std::string other = idle;
    other[10] = '3';  // a later version is not
    EXPECT_FALSE(zqplatform::HoldsJournal(other.data(), other.size()));
    EXPECT_FALSE(zqplatform::HoldsJournal("", 0));
}

TEST(JournalLayout, OnlyAStepStillRunningIsUnfinished) {
    const FileIdentity identity{1, 2, 3, 4, 5};
    std::string running = Record('L', identity, "/p/crash.dll");
    std::string returned = running;
    returned[0] = '-';
    std::string too_long = "L 1 2 3 4 5 4400 " + std::string(4400, 'x') + "\n";
    struct Case {
        std::string journal;
        const char *unfinished;  // nullptr: none
    } cases[] = {
        {Journal(running, ""), "/p/crash.dll"},
        {Journal(running + "longer record left from before\n", Quarantine(identity, "/q.dll")), "/p/crash.dll"},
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

// A journal of version 1: four identity members, no reason, no known files.
TEST(JournalLayout, VersionOneIsRead) {
    std::string journal = Journal("L 1 2 3 4 12 /p/crash.dll\n", "Q 5 6 7 8 6 /a.dll\nQ 5 6 7 9 6 /b.dll\n");
    journal.replace(0, zqplatform::kJournalMagicLength, zqplatform::kJournalMagicVersion1);
    JournalRecord step{};
    ASSERT_TRUE(zqplatform::ReadUnfinishedStep(journal.data(), &step));
    EXPECT_EQ(PathOf(step), "/p/crash.dll");
    EXPECT_EQ(step.identity.write_time, 4);
    EXPECT_EQ(step.identity.change_time, 0);
    EXPECT_EQ(Quarantined(journal, 1), (std::vector<std::string>{"/a.dll", "/b.dll"}));
    EXPECT_EQ(Quarantined(journal, 2), std::vector<std::string>{}) << "not taken for version 2";
}

TEST(JournalLayout, QuarantineEndsAtTheFirstDamagedLine) {
    const FileIdentity identity{1, 2, 3, 4, 5};
    std::string a = Quarantine(identity, "/a.dll");
    std::string b = Quarantine(identity, " b.dll\n");
    std::string c = Quarantine(identity, "/c.dll");
    std::string known = Known(identity, 'P');
    using Paths = std::vector<std::string>;
    EXPECT_EQ(Quarantined(Journal("-", "")), Paths{});
    EXPECT_EQ(Quarantined(Journal("-", a + b + c)), (Paths{"/a.dll", " b.dll\n", "/c.dll"}));
    EXPECT_EQ(Quarantined(Journal("-", known + a + known + b + known + c + known)),
              (Paths{"/a.dll", " b.dll\n", "/c.dll"}))
        << "known files between them are passed over";
    EXPECT_EQ(Quarantined(Journal("-", a + "K 1 2 3 4 5 X\n" + c)), Paths{"/a.dll"});
    EXPECT_EQ(Quarantined(Journal("-", a + b + c.substr(0, c.size() - 1))), (Paths{"/a.dll", " b.dll\n"}));
    EXPECT_EQ(Quarantined(Journal("-", a + "garbage\n" + c)), Paths{"/a.dll"});
    EXPECT_EQ(Quarantined(Journal("-", a + Record('L', identity, "/l.dll") + c)), Paths{"/a.dll"});
}

}  // namespace
