// The load observer: one START and one END per candidate, in order with the
// messages, each outcome with its detail, and the frame around each zqpExit.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zqtest.h"
#include "zqtest_platform.h"

namespace {

// Checks what a load observer is told while candidates load, are turned away and shut down.
// Observe() registers Record and a message hook before a test loads its file, and both append to
// the one static Timeline, so the order of events and messages can be compared. A test then reads
// the START and END pair through OnlyEnd(), or looks at the whole lists when it loads more than
// one file. No helper empties the timeline, so a test that wants OnlyEnd() for a second load
// clears the events itself first. The tests of outcome names, of the version and of the empty
// directory string do without this timeline.
struct SeenEvent {
    int kind;
    int outcome;
    std::string path;
    // Keeps a null detail apart from an empty one, because detail is "" in both cases.
    bool has_detail;
    std::string detail;
    // Used only for comparing pointers; the name is kept on its own below.
    PluginDescriptor *plugin;
    std::string plugin_name;  // read during the call
};

// Events and messages in one timeline: "start", "end" and "msg:<text>".
struct Timeline {
    std::vector<SeenEvent> events;
    std::vector<std::string> order;
};

// One timeline per process, built at the first call. Its address also serves as the user pointer
// that Record expects back.
Timeline &Seen() {
    static Timeline timeline;
    return timeline;
}

// Copies the event's texts into strings of its own, so that the later checks do not depend on how
// long the event's pointers stay valid.
void Record(const PIMGR_LoadEvent *event, void *user) {
    EXPECT_EQ(user, &Seen());
    // The library has to fill in the same struct layout that this test was compiled with.
    EXPECT_EQ(event->size, static_cast<int>(sizeof(PIMGR_LoadEvent)));
    Seen().events.push_back({event->kind, event->outcome, event->path != nullptr ? event->path : "<null>",
                             event->detail != nullptr, event->detail != nullptr ? event->detail : "", event->plugin,
                             zqtest::NameOf(event->plugin)});
    // Both exit kinds end up as "exit" here; a test that must tell them apart installs its own
    // observer.
    Seen().order.push_back(event->kind == PIMGR_EVENT_LOAD_START ? "start"
                           : event->kind == PIMGR_EVENT_LOAD_END ? "end"
                                                                 : "exit");
}

// Has to run before the load that is to be watched. Messages and events go into the same order
// vector, and that is what makes their sequence testable.
void Observe() {
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    zqtest::OnMessage([](int, const std::string &text) { Seen().order.push_back("msg:" + text); });
    PIMGR_SetLoadObserver(Record, &Seen());
}

// The END event of the only candidate loaded so far.
const SeenEvent &OnlyEnd() {
    const auto &events = Seen().events;
    EXPECT_EQ(events.size(), 2u);
    // EXPECT_EQ records a failure and goes on, and ASSERT_EQ cannot be used in a function that
    // returns a value. Aborting keeps the lines below from indexing past the end of the vector.
    if (events.size() != 2u) std::abort();
    EXPECT_EQ(events[0].kind, PIMGR_EVENT_LOAD_START);
    EXPECT_EQ(events[0].outcome, PIMGR_OUTCOME_NONE);
    // The same path in both events shows that they belong to one candidate.
    EXPECT_EQ(events[0].path, events[1].path);
    EXPECT_EQ(events[1].kind, PIMGR_EVENT_LOAD_END);
    // The reference points into the events vector, so it is good only until the next event is
    // recorded or the vector is cleared.
    return events[1];
}

struct OutcomeCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char *fixture;
    int outcome;
    const char *detail;  // nullptr: no detail
};

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

// START before anything is said about the file; END after the last message.
TEST_P(Outcome, EndCarriesOutcomeAndDetailAfterEveryMessage) {
    Observe();
    std::string path = zqtest::FixturePath(GetParam().fixture);
    PIMGR_LoadByName(path.c_str());

    const SeenEvent &end = OnlyEnd();
    EXPECT_EQ(end.path, path);
    EXPECT_EQ(end.outcome, GetParam().outcome);
    // A null detail in the table demands a null detail in the event, not an empty string. The text
    // is compared only when there is one, as a null pointer cannot be compared with a std::string.
    EXPECT_EQ(end.has_detail, GetParam().detail != nullptr);
    if (GetParam().detail != nullptr) {
        EXPECT_EQ(end.detail, GetParam().detail);
    }
    // The table holds rejections only, so no END may hand over a descriptor.
    EXPECT_EQ(end.plugin, nullptr);
    EXPECT_EQ(Seen().order.front(), "start");
    EXPECT_EQ(Seen().order.back(), "end");
    bool silent = GetParam().outcome == PIMGR_OUTCOME_NOT_A_PLUGIN;
    // Two entries are "start" and "end" with no message between them. The check works both ways:
    // NOT_A_PLUGIN must bring no message, and the other outcomes must bring at least one, which
    // makes three entries or more.
    EXPECT_EQ(Seen().order.size() == 2u, silent);
}

// Details are compared as whole strings, so the order of the missing names and the ", " between
// them count. BAD_UUID stands twice: once with the offending text as its detail and once with no
// detail at all.
INSTANTIATE_TEST_SUITE_P(
    Rejections, Outcome,
    ::testing::Values(OutcomeCase{"not_a_plugin", PIMGR_OUTCOME_NOT_A_PLUGIN, nullptr},
                      OutcomeCase{"no_version_no_exit", PIMGR_OUTCOME_INCOMPLETE, "zqpVersion, zqpExit"},
                      OutcomeCase{"only_vendor", PIMGR_OUTCOME_INCOMPLETE,
                                  "zqpIDString, zqpUUIDString, zqpVersion, zqpInit, zqpExit"},
                      OutcomeCase{"null_vendor_no_exit", PIMGR_OUTCOME_INCOMPLETE, "zqpVendor, zqpExit"},
                      OutcomeCase{"bad_uuid", PIMGR_OUTCOME_BAD_UUID, "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
                      OutcomeCase{"null_uuid", PIMGR_OUTCOME_BAD_UUID, nullptr},
                      OutcomeCase{"init_fails", PIMGR_OUTCOME_INIT_FAILED, nullptr}),
    [](const auto &info) { return std::string(info.param.fixture); });

// The names are part of the interface (pimgr's JSON prints them): each code
// has its own, and codes beyond the list have none.
TEST(OutcomeName, EveryCodeHasItsStableNameAndOthersNone) {
    const std::pair<int, const char *> names[] = {
        {PIMGR_OUTCOME_NONE, "none"},
        {PIMGR_OUTCOME_LOADED, "loaded"},
        {PIMGR_OUTCOME_NOT_A_PLUGIN, "not_a_plugin"},
        {PIMGR_OUTCOME_OPEN_FAILED, "open_failed"},
        {PIMGR_OUTCOME_INCOMPLETE, "incomplete"},
        {PIMGR_OUTCOME_BAD_UUID, "bad_uuid"},
        {PIMGR_OUTCOME_DUPLICATE_UUID, "duplicate_uuid"},
        {PIMGR_OUTCOME_VETOED, "vetoed"},
        {PIMGR_OUTCOME_INIT_FAILED, "init_failed"},
        {PIMGR_OUTCOME_QUARANTINED, "quarantined"},
        {PIMGR_OUTCOME_REFUSED_BY_POLICY, "refused_by_policy"},
        {PIMGR_OUTCOME_NO_MEMORY, "no_memory"},
    };
    for (const auto &[code, name] : names) {
        ASSERT_NE(PIMGR_GetOutcomeName(code), nullptr) << code;
        EXPECT_STREQ(PIMGR_GetOutcomeName(code), name) << code;
    }
    // Tries the values just outside the list and some far away. NO_MEMORY is taken to be the
    // highest code, so a code added after it has to replace it here.
    for (int unknown : {-1, PIMGR_OUTCOME_NO_MEMORY + 1, 1000, INT_MIN, INT_MAX}) {
        EXPECT_EQ(PIMGR_GetOutcomeName(unknown), nullptr) << unknown;
    }
}

TEST(LoadObserver, LoadedPluginIsHandedOverWithItsDescriptor) {
    Observe();
    std::string path = zqtest::FixturePath("alpha");
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    const SeenEvent &end = OnlyEnd();
    EXPECT_EQ(end.outcome, PIMGR_OUTCOME_LOADED);
    EXPECT_FALSE(end.has_detail);
    // The event must hand over the registered descriptor itself, not a copy of it.
    EXPECT_EQ(end.plugin, PIMGR_GetPluginByName("alpha"));
    // Record read this name inside the callback, so the descriptor was already usable when END
    // arrived.
    EXPECT_EQ(end.plugin_name, "alpha");
    EXPECT_EQ(Seen().order, (std::vector<std::string>{"start", "msg:Plugin <" + path + "> loaded.", "end"}));
}

TEST(LoadObserver, OpenFailureGivesTheSystemLoadersOwnReason) {
    Observe();
    zqtest::ScratchDir dir;
    std::string text_file = dir.Str() + "/text.dll";
    zqtest::WriteFile(text_file, "not a library at all\n");
    PIMGR_LoadByName(text_file.c_str());

    const SeenEvent &end = OnlyEnd();
    EXPECT_EQ(end.outcome, PIMGR_OUTCOME_OPEN_FAILED);
    // The loader's wording differs between systems, so the expected text is fetched at run time
    // for the same file. If it were empty, the comparison would prove little, hence the check that
    // follows.
    std::string expected = zqtest::SystemLoaderError(text_file);
    ASSERT_NE(expected, "");
    EXPECT_EQ(end.detail, expected);
    // Index 1 lies between "start" and "end": the message comes out before the END event.
    EXPECT_EQ(Seen().order[1], "msg:Could not open plugin <" + text_file + ">.");
}

TEST(LoadObserver, MissingFileAndDirectoryGiveDifferentReasons) {
    Observe();
    zqtest::ScratchDir dir;
    std::filesystem::create_directory(dir.Path() / "folder.dll");
    PIMGR_LoadByName((dir.Str() + "/missing.dll").c_str());
    PIMGR_LoadByName((dir.Str() + "/folder.dll").c_str());

    const auto &events = Seen().events;
    // Events 0 and 1 belong to the missing file, 2 and 3 to the directory.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].outcome, PIMGR_OUTCOME_OPEN_FAILED);
    EXPECT_EQ(events[3].outcome, PIMGR_OUTCOME_OPEN_FAILED);
    EXPECT_NE(events[1].detail, "");
    EXPECT_NE(events[3].detail, "");
    EXPECT_NE(events[1].detail, events[3].detail);
}

// The host may load another file from inside the message that a failed open
// brings (its reporter runs then): each load's reason is its own.
TEST(LoadObserver, OpenFailureKeepsItsReasonWhenTheReporterLoadsAnother) {
    Observe();
    zqtest::ScratchDir dir;
    const std::string text_file = dir.Str() + "/text.dll";
    const std::string missing = dir.Str() + "/missing.dll";
    zqtest::WriteFile(text_file, "not a library at all\n");
    // Replaces the hook that Observe() installed, so it has to add the message to the order
    // itself.
    zqtest::OnMessage([&](int, const std::string &text) {
        Seen().order.push_back("msg:" + text);
        // Comparing the full text ends the recursion: the nested load's message names missing.dll
        // and so starts no further load.
        if (text == "Could not open plugin <" + text_file + ">.") PIMGR_LoadByName(missing.c_str());
    });
    PIMGR_LoadByName(text_file.c_str());

    const auto &events = Seen().events;
    // The loads nest: START text.dll, START missing.dll, END missing.dll, END text.dll.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].path, missing);
    EXPECT_EQ(events[3].path, text_file);
    EXPECT_EQ(events[3].outcome, PIMGR_OUTCOME_OPEN_FAILED);
    // The nested failure came before this END, so a reason kept in one shared place would now be
    // that of missing.dll.
    EXPECT_EQ(events[3].detail, zqtest::SystemLoaderError(text_file));
    EXPECT_NE(events[2].detail, "");
    EXPECT_NE(events[2].detail, events[3].detail);
}

TEST(LoadObserver, DuplicateNamesTheHoldersPath) {
    Observe();
    std::string holder = zqtest::FixturePath("alpha");
    ASSERT_EQ(PIMGR_LoadByName(holder.c_str()), 1);
    // Drops the holder's own two events, as OnlyEnd() accepts exactly two.
    Seen().events.clear();
    PIMGR_LoadByName(zqtest::FixturePath("alpha_twin").c_str());
    const SeenEvent &end = OnlyEnd();
    EXPECT_EQ(end.outcome, PIMGR_OUTCOME_DUPLICATE_UUID);
    EXPECT_EQ(end.detail, holder);
}

TEST(LoadObserver, ValidationVetoIsItsOwnOutcome) {
    Observe();
    // A validation function that returns 0 turns the candidate down.
    PIMGR_RegisterValidationFunc([](PluginDescriptor *) { return 0; });
    PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str());
    EXPECT_EQ(OnlyEnd().outcome, PIMGR_OUTCOME_VETOED);
    EXPECT_EQ(zqtest::Events(), std::vector<std::string>{}) << "no zqpInit after a veto";
}

TEST(LoadObserver, ScanReportsEveryCandidateIncludingSilentOnes) {
    zqtest::ScratchDir dir;
    std::string plugin = dir.AddFixture("alpha", "a.dll");
    std::string other = dir.AddFixture("not_a_plugin", "sub/b.dll");
    Observe();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);

    const auto &events = Seen().events;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].path, plugin);
    EXPECT_EQ(events[1].outcome, PIMGR_OUTCOME_LOADED);
    EXPECT_EQ(events[2].path, other);
    EXPECT_EQ(events[3].outcome, PIMGR_OUTCOME_NOT_A_PLUGIN);
}

TEST(LoadObserver, EachZqpExitIsFramedInLoadOrder) {
    Observe();
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("beta").c_str()), 1);
    Seen().events.clear();
    std::vector<std::string> timeline;
    // Replaces the recorder from Observe(). The plugins' own tags and the observer's entries go
    // into the same local vector, which shows each exit call between its two events.
    zqtest::InstallRecorder(nullptr, [&](const std::string &tag, PluginDescriptor *) { timeline.push_back(tag); });
    PIMGR_SetLoadObserver(
        [](const PIMGR_LoadEvent *event, void *user) {
            auto *into = static_cast<std::vector<std::string> *>(user);
            std::string kind = event->kind == PIMGR_EVENT_EXIT_START ? "start:" : "end:";
            // A missing path would add "(no path)" to the entry and so fail the comparison below.
            into->push_back(kind + zqtest::NameOf(event->plugin) + (event->path != nullptr ? "" : "(no path)"));
            EXPECT_EQ(event->outcome, PIMGR_OUTCOME_NONE);
        },
        &timeline);
    PIMGR_Exit();
    EXPECT_EQ(timeline,
              (std::vector<std::string>{"start:alpha", "alpha", "end:alpha", "start:beta", "beta", "end:beta"}));
}

TEST(LoadObserver, RemovedObserverHearsNothing) {
    Observe();
    // A null function removes the observer even though the user pointer given with it is not null.
    // The load and the exit that follow would both have been reported to Record.
    PIMGR_SetLoadObserver(nullptr, &Seen());
    PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str());
    PIMGR_Exit();
    EXPECT_TRUE(Seen().events.empty());
}

TEST(Version, LibraryAndHeadersAgree) {
    EXPECT_STREQ(PIMGR_GetVersion(), ZQPLUGINMGR_VERSION);
    char numbers[32];
    // Builds the text again from the three numbers, so a header in which the string and the
    // numbers disagree fails as well.
    std::snprintf(numbers, sizeof numbers, "%d.%d.%d", ZQPLUGINMGR_VERSION_MAJOR, ZQPLUGINMGR_VERSION_MINOR,
                  ZQPLUGINMGR_VERSION_PATCH);
    EXPECT_STREQ(PIMGR_GetVersion(), numbers);
}

// An empty directory string names no directory. Were it taken for the root,
// the first candidate anywhere would end the process here at once rather
// than after a walk of the whole file system.
TEST(EmptyDirectory, ScansNothingNeitherRootNorCurrentDirectory) {
    zqtest::ScratchDir dir;
    dir.AddFixture("alpha", "alpha.dll");
    // Makes the current directory one that does hold a plugin, so that an empty string taken for
    // "here" would be noticed.
    std::filesystem::current_path(dir.Path());
    PIMGR_SetLoadObserver(
        [](const PIMGR_LoadEvent *event, void *) {
            std::fprintf(stderr, "scanned %s\n", event->path);
            // Ends the process without running destructors or exit handlers, so nothing further is
            // scanned.
            std::_Exit(3);
        },
        nullptr);
    PIMGR_Init(nullptr, "", 0, 0, 0);
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    // Leaves the scratch directory before dir goes out of scope, since Windows does not remove a
    // directory that is a process's current one.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
}

}  // namespace
