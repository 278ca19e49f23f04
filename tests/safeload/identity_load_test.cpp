// Loading decided on the identity read from the file, before it is mapped:
// an invalid or taken UUID and the host's candidate callback keep a file out
// without running any of its code; a file whose identity the file does not
// fix whole (a null pointer) loads as it always did; a plugin whose bound
// identity differs from its file's is rejected.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "fixture_ids.h"
#include "fixture_recorder.h"
#include "load_outcome.h"
#include "scratch_dir.h"
#include "zqtest.h"

using zqtest::Message;
using zqtest::Messages;

namespace {

// Where the FIX_MARKER fixtures leave their mark, published for their
// constructors before anything is loaded.
class MarkedTree : public ::testing::Test {
protected:
    void SetUp() override {
        zqtest::CaptureMessages();
        VI_RegisterInterface(FIXTURE_MARKER_DIR_INTERFACE, const_cast<char *>(marks_text_.c_str()));
        PIMGR_SetLoadObserver(RecordOutcome, this);
    }
    bool Marked(const std::string &tag) const { return std::filesystem::exists(marks_.Path() / tag); }
    static void RecordOutcome(const PIMGR_LoadEvent *event, void *user) {
        if (event->kind != PIMGR_EVENT_LOAD_END) return;
        static_cast<MarkedTree *>(user)->outcomes_.push_back(
            {event->path, event->outcome, event->detail != nullptr ? event->detail : "(none)"});
    }
    struct Outcome {
        std::string path;
        int outcome;
        std::string detail;
    };
    const Outcome *OutcomeOf(const std::string &path) const {
        for (const Outcome &outcome : outcomes_)
            if (outcome.path == path) return &outcome;
        return nullptr;
    }

    zqtest::ScratchDir tree_;
    zqtest::ScratchDir marks_;
    std::string marks_text_ = marks_.Str();
    std::vector<Outcome> outcomes_;
};

// A scan of a tree holding a plugin, then a file that takes its UUID and
// one whose UUID is invalid: the two are refused with the messages of old,
// and their constructors never ran (no marker), while the first one's did.
TEST_F(MarkedTree, TakenAndInvalidUuidsAreRefusedWithoutMapping) {
    // Files before subdirectories: the holder loads first.
    std::string holder = tree_.AddFixture("marked_alpha", "a.dll");
    std::string twin = tree_.AddFixture("marked_twin", "later/twin.dll");
    std::string invalid = tree_.AddFixture("marked_bad_uuid", "later/invalid.dll");

    PIMGR_Init(nullptr, tree_.Str().c_str(), 0, 0, 0);

    EXPECT_TRUE(Marked("marked_alpha")) << "the control: a mapped fixture leaves its mark";
    EXPECT_FALSE(Marked("marked_twin"));
    EXPECT_FALSE(Marked("marked_bad_uuid"));
    EXPECT_EQ(PIMGR_CountPlugins(), 1);
    const std::vector<Message> &messages = Messages();
    auto has = [&](const Message &wanted) {
        for (const Message &message : messages)
            if (message == wanted) return true;
        return false;
    };
    EXPECT_TRUE(has({2, "Plugin already loaded with this UUID."}));
    EXPECT_TRUE(has({2, "Plugin <" + twin + "> not loaded."}));
    EXPECT_TRUE(has({2, "Invalid UUID in plugin <" + invalid + ">."}));
    EXPECT_TRUE(has({2, "Plugin <" + invalid + "> not loaded."}));
    ASSERT_NE(OutcomeOf(twin), nullptr);
    EXPECT_EQ(OutcomeOf(twin)->outcome, PIMGR_OUTCOME_DUPLICATE_UUID);
    EXPECT_EQ(OutcomeOf(twin)->detail, holder);
    ASSERT_NE(OutcomeOf(invalid), nullptr);
    EXPECT_EQ(OutcomeOf(invalid)->outcome, PIMGR_OUTCOME_BAD_UUID);
    EXPECT_EQ(OutcomeOf(invalid)->detail, "not-a-uuid");
}

// What the candidate callback saw, and what it answers.
struct Chooser {
    std::vector<std::string> offered;
    PIMGR_FileIdentity last{};
    std::string last_name, last_uuid, last_vendor, last_version;
    std::string refuse;  // the plugin name it passes over
};

int Choose(const char *, const PIMGR_FileIdentity *identity, void *user) {
    auto *chooser = static_cast<Chooser *>(user);
    chooser->offered.push_back(identity->name);
    chooser->last = *identity;
    chooser->last_name = identity->name;
    chooser->last_uuid = identity->uuid;
    chooser->last_vendor = identity->vendor;
    chooser->last_version = identity->version;
    return chooser->refuse == identity->name ? 0 : 1;
}

// The host passes over a plugin whose constructor would crash the process,
// on a first start without journal or probe: it is never mapped, so the test
// process lives on to look.
TEST_F(MarkedTree, CandidateCallbackKeepsACrashingPluginOutWithoutJournalOrProbe) {
    Chooser chooser;
    chooser.refuse = "fault_crash";
    PIMGR_RegisterCandidateFunc(Choose, &chooser);
    std::string crasher = tree_.AddFixture("fault_crash", "crasher.dll");
    std::string alpha = tree_.AddFixture("alpha", "later/alpha.dll");

    PIMGR_Init(nullptr, tree_.Str().c_str(), 0, 0, 0);

    EXPECT_EQ(chooser.offered, (std::vector<std::string>{"fault_crash", "alpha"}));
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    ASSERT_NE(OutcomeOf(crasher), nullptr);
    EXPECT_EQ(OutcomeOf(crasher)->outcome, PIMGR_OUTCOME_VETOED);
    EXPECT_EQ(OutcomeOf(crasher)->detail, "before loading");
    std::vector<Message> about_crasher;
    for (const Message &message : Messages())
        if (message.text.find(crasher) != std::string::npos) about_crasher.push_back(message);
    EXPECT_EQ(about_crasher, (std::vector<Message>{{2, "Plugin <" + crasher + "> not loaded."}}));
    // What the callback was shown of the last file.
    EXPECT_EQ(chooser.last.size, static_cast<int>(sizeof(PIMGR_FileIdentity)));
    EXPECT_EQ(chooser.last_vendor, "Fixture Vendor");
    EXPECT_EQ(chooser.last_uuid, UUID_ALPHA);
    EXPECT_EQ(chooser.last_version, "1.0");
    EXPECT_EQ(chooser.last.known, 15u);
    EXPECT_EQ(chooser.last.exports, 63u);
    EXPECT_EQ(chooser.last.loadable, 1);
    ASSERT_NE(chooser.last.format, nullptr);
}

// Removing the callback lets the next load through; a plugin the callback
// accepts loads as before.
TEST_F(MarkedTree, CandidateCallbackRemovedWithNull) {
    Chooser chooser;
    chooser.refuse = "alpha";
    PIMGR_RegisterCandidateFunc(Choose, &chooser);
    std::string alpha = zqtest::FixturePath("alpha");
    EXPECT_EQ(PIMGR_LoadByName(alpha.c_str()), 0);
    EXPECT_FALSE(load_outcome::WasMapped("alpha"));
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("beta").c_str()), 1);
    PIMGR_RegisterCandidateFunc(nullptr, &chooser);
    EXPECT_EQ(PIMGR_LoadByName(alpha.c_str()), 1);
    EXPECT_EQ(chooser.offered, (std::vector<std::string>{"alpha", "beta"}));
}

// A file whose identity its bytes do not fix whole (here a null pointer,
// which the plugin's own code may set) is loaded exactly as before: mapped,
// not shown to the callback, and judged on what binding reads.
struct AsBeforeCase {
    const char *fixture;
    int loaded;
    int outcome;
};

class NotReadWhole : public ::testing::TestWithParam<AsBeforeCase> {};

TEST_P(NotReadWhole, IsMappedAndJudgedAfterBinding) {
    zqtest::CaptureMessages();
    PIMGR_SetLoadObserver(load_outcome::RememberOutcome, nullptr);
    Chooser chooser;
    chooser.refuse = GetParam().fixture;  // would pass it over if it were asked
    PIMGR_RegisterCandidateFunc(Choose, &chooser);
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);

    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath(GetParam().fixture).c_str()), GetParam().loaded);
    EXPECT_TRUE(load_outcome::WasMapped(GetParam().fixture));
    EXPECT_EQ(load_outcome::g_outcome, GetParam().outcome);
    EXPECT_EQ(chooser.offered, std::vector<std::string>{"alpha"});
}

INSTANTIATE_TEST_SUITE_P(Fields, NotReadWhole,
                         ::testing::Values(AsBeforeCase{"null_name", 1, PIMGR_OUTCOME_LOADED},
                                           AsBeforeCase{"null_uuid", 0, PIMGR_OUTCOME_BAD_UUID},
                                           // null in the file, set to alpha's UUID by its constructor
                                           AsBeforeCase{"uuid_from_constructor", 0, PIMGR_OUTCOME_DUPLICATE_UUID}),
                         [](const auto &info) { return std::string(info.param.fixture); });

// The decisions before mapping were made on the file's strings; a plugin
// whose constructor changes one is not the plugin they were made for.
TEST(ChangedIdentity, PluginWhoseBoundIdentityDiffersFromItsFileIsRejected) {
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    PIMGR_SetLoadObserver(load_outcome::RememberOutcome, nullptr);
    std::string path = zqtest::FixturePath("renamed_by_constructor");

    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    EXPECT_EQ(Messages(), (std::vector<Message>{
                              {2, "Symbol <zqpIDString> in plugin <" + path + "> changed after the file was read."},
                              {2, "Plugin <" + path + "> not loaded."}}));
    EXPECT_EQ(load_outcome::g_outcome, PIMGR_OUTCOME_INCOMPLETE);
    EXPECT_EQ(load_outcome::g_detail, "zqpIDString");
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    EXPECT_EQ(zqtest::Events(), std::vector<std::string>{}) << "zqpInit never ran";
}

// Counts the journal's records of known files ("K <identity> <verdict>").
int KnownRecords(const std::string &journal) {
    std::string text = zqtest::ReadFile(journal);
    static const std::regex known("K( [0-9]+){5} [PNR]\n");
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), known), std::sregex_iterator()));
}

// A file decided before mapping was neither mapped nor probed: the journal
// learns nothing of it (a remembered rejection would let a later start skip
// its probe), while the plugin that loaded is remembered.
TEST(DecidedBeforeMapping, LeavesNothingInTheCrashJournal) {
    zqtest::CaptureMessages();
    zqtest::ScratchDir state;
    std::string journal = state.Str() + "/journal";
    ASSERT_EQ(PIMGR_SetCrashJournal(journal.c_str()), 1);
    Chooser chooser;
    chooser.refuse = "beta";
    PIMGR_RegisterCandidateFunc(Choose, &chooser);

    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha_twin").c_str()), 0);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("bad_uuid").c_str()), 0);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("beta").c_str()), 0);
    EXPECT_FALSE(load_outcome::WasMapped("alpha_twin"));
    EXPECT_FALSE(load_outcome::WasMapped("bad_uuid"));
    EXPECT_FALSE(load_outcome::WasMapped("beta"));

    PIMGR_SetCrashJournal(nullptr);  // Windows: a journal in use is locked against reading
    EXPECT_EQ(KnownRecords(journal), 1) << zqtest::ReadFile(journal);
}

}  // namespace
