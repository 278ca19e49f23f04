// Loading one plugin file: the checks, the messages in their order, and what
// a rejected plugin leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqtest.h"

using zqtest::Message;
using zqtest::Messages;

namespace {

// Expected messages, with {P} standing for the plugin's path.
std::vector<Message> Expect(const std::string &path, std::vector<Message> templates) {
    // The list was passed by value, so filling in the path changes only this copy and the caller's
    // templates can be used again.
    for (auto &message : templates) {
        auto at = message.text.find("{P}");
        // One placeholder per message is replaced, and 3 is the length of "{P}". A message without
        // it, such as the one about an already loaded UUID, goes through unchanged.
        if (at != std::string::npos) message.text.replace(at, 3, path);
    }
    return templates;
}

// Holds templates rather than finished texts, because the fixture's path is put in only when the
// test runs.
struct RejectCase {
    const char *fixture;
    std::vector<Message> messages;
};

// The closing message of a reported rejection; With puts it after the reasons, and the veto test
// expects it alone.
const std::vector<Message> kNotLoaded = {{2, "Plugin <{P}> not loaded."}};

std::vector<Message> With(std::vector<Message> reasons) {
    reasons.push_back(kNotLoaded[0]);
    return reasons;
}

class RejectedPlugin : public ::testing::TestWithParam<RejectCase> {};

// Messages are compared as a whole list, so an extra one, a missing one or another order fails. A
// rejected plugin must leave nothing registered, whichever check turned it away.
TEST_P(RejectedPlugin, ReportsEachReasonThenNotLoadedAndLeavesNoList) {
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    const RejectCase &rejected = GetParam();
    std::string path = zqtest::FixturePath(rejected.fixture);

    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    EXPECT_EQ(Messages(), Expect(path, rejected.messages));
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{});
    // zqpExit is never called for a rejected plugin, also when zqpInit ran.
    for (const auto &event : zqtest::Events()) EXPECT_NE(event.rfind("exit:", 0), 0u) << event;
}

// The rows follow the order of the checks. Missing strings are reported before missing functions,
// all of them in one load, as only_vendor shows with five reasons. A bad UUID or a failing init
// gives a single reason. not_a_plugin expects no message at all, not even the closing one, so a
// library that defines none of the names is passed over silently.
INSTANTIATE_TEST_SUITE_P(
    Reasons, RejectedPlugin,
    ::testing::Values(
        RejectCase{"does_not_exist", With({{2, "Could not open plugin <{P}>."}})},
        RejectCase{"no_version_no_exit", With({{2, "Missing or invalid symbol <zqpVersion> in plugin <{P}>."},
                                               {2, "Missing function <zqpExit> in plugin <{P}>."}})},
        RejectCase{"null_vendor_no_exit", With({{2, "Missing or invalid symbol <zqpVendor> in plugin <{P}>."},
                                                {2, "Missing function <zqpExit> in plugin <{P}>."}})},
        RejectCase{"only_vendor", With({{2, "Missing or invalid symbol <zqpIDString> in plugin <{P}>."},
                                        {2, "Missing or invalid symbol <zqpUUIDString> in plugin <{P}>."},
                                        {2, "Missing or invalid symbol <zqpVersion> in plugin <{P}>."},
                                        {2, "Missing function <zqpInit> in plugin <{P}>."},
                                        {2, "Missing function <zqpExit> in plugin <{P}>."}})},
        RejectCase{"wrong_case_vendor", With({{2, "Missing or invalid symbol <zqpVendor> in plugin <{P}>."}})},
        RejectCase{"exit_in_dependency", With({{2, "Missing function <zqpExit> in plugin <{P}>."}})},
        RejectCase{"null_uuid", With({{2, "Invalid UUID in plugin <{P}>."}})},
        RejectCase{"bad_uuid", With({{2, "Invalid UUID in plugin <{P}>."}})},
        RejectCase{"init_fails", With({{2, "Plugin <{P}> initialization function failed."}})},
        RejectCase{"not_a_plugin", {}}),
    [](const auto &info) { return std::string(info.param.fixture); });

TEST(LoadByName, AcceptedPluginIsAnnouncedOnceAndListedBeforeTheMessage) {
    zqtest::CaptureMessages();
    std::string path = zqtest::FixturePath("alpha");
    bool listed_during_message = false;
    // Runs inside PIMGR_LoadByName, while the message is being sent. The plugin must already be
    // found and counted then, so a reporter can look it up by name.
    zqtest::OnMessage([&](int, const std::string &) {
        listed_during_message = PIMGR_GetPluginByName("alpha") != nullptr && PIMGR_CountPlugins() == 1;
    });
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    EXPECT_EQ(Messages(), Expect(path, {{0, "Plugin <{P}> loaded."}}));
    EXPECT_TRUE(listed_during_message);
}

// A load by name has no arguments for zqpInit, so the plugin sees two zeros. The descriptor given
// to init must be the same object that is registered afterwards, since a plugin may keep the
// pointer.
TEST(LoadByName, PassesZeroInitArgumentsAndTheOwnDescriptor) {
    std::vector<intptr_t> arguments;
    PluginDescriptor *seen = nullptr;
    zqtest::InstallRecorder([&](const std::string &, PluginDescriptor *self, intptr_t a1, intptr_t a2) {
        seen = self;
        arguments = {a1, a2};
        // The recorder's result stands for the result of init, and 1 means success.
        return 1;
    });
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    EXPECT_EQ(arguments, (std::vector<intptr_t>{0, 0}));
    EXPECT_EQ(seen, PIMGR_GetPluginByName("alpha"));
}

TEST(LoadByName, InitSeesItsDescriptorUnlistedWithSettingsReachable) {
    // The starting values are the opposite of what is expected, so the test also fails if init is
    // never called.
    int count_in_init = -1;
    bool found_in_init = true;
    int set_result = 0;
    char name[64] = "";
    zqtest::InstallRecorder([&](const std::string &, PluginDescriptor *self, intptr_t, intptr_t) {
        count_in_init = PIMGR_CountPlugins();
        found_in_init = PIMGR_GetPluginByName("alpha") != nullptr;
        PIMGR_GetPluginName(self, name, sizeof name);
        set_result = PIMGR_SetKeyValue(self, nullptr, "k", "v");
        return 1;
    });
    // Settings files are named after the plugin's path, so a copy in a scratch directory keeps the
    // key set during init away from the shared fixtures.
    zqtest::ScratchDir dir;
    ASSERT_EQ(PIMGR_LoadByName(dir.AddFixture("alpha", "alpha.dll").c_str()), 1);
    EXPECT_EQ(count_in_init, 0);
    EXPECT_FALSE(found_in_init);
    EXPECT_STREQ(name, "alpha");
    // Only a result other than zero is relied on for a successful set.
    EXPECT_NE(set_result, 0);
}

TEST(Duplicates, SecondPluginWithSameUuidIsRejectedBeforeValidationAndInit) {
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    // Static because the validation callback is a plain function pointer, so its lambda cannot
    // capture local variables.
    static int validations = 0;
    PIMGR_RegisterValidationFunc([](PluginDescriptor *) { return ++validations, 1; });
    std::string first = zqtest::FixturePath("alpha");
    std::string twin = zqtest::FixturePath("alpha_twin");
    ASSERT_EQ(PIMGR_LoadByName(first.c_str()), 1);
    // Drops the "loaded" message of the first plugin, so the comparison below sees the second load
    // alone.
    Messages().clear();

    EXPECT_EQ(PIMGR_LoadByName(twin.c_str()), 0);
    EXPECT_EQ(Messages(), Expect(twin, {{2, "Plugin already loaded with this UUID."}, kNotLoaded[0]}));
    // Still 1 from the first load: the UUID check comes before validation, and the event list
    // shows that it comes before init as well.
    EXPECT_EQ(validations, 1);
    EXPECT_EQ(zqtest::Events(), std::vector<std::string>{"init:alpha"});
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
}

// The platform counts the two opens apart, and the rejected load closes only its own.
TEST(Duplicates, LoadingTheSameFileTwiceKeepsTheFirstLibraryLoaded) {
    std::string path = zqtest::FixturePath("alpha");
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    PluginDescriptor *alpha = PIMGR_GetPluginByName("alpha");
    ASSERT_NE(alpha, nullptr);
    char vendor[64];
    // Reading the string and the module handle after the refused second load shows that the first
    // registration still works.
    ASSERT_EQ(PIMGR_GetPluginVendor(alpha, vendor, sizeof vendor), 1);
    EXPECT_STREQ(vendor, "Fixture Vendor");
    EXPECT_EQ(PIMGR_GetPluginByHandle(PIMGR_GetModuleHandle(alpha)), alpha);
}

// A UUID that differs only in the case of its letters counts as another UUID, and names may be
// shared, so all three are registered.
TEST(Duplicates, UuidCaseAndSharedNamesAreNotDuplicates) {
    for (const char *fixture : {"alpha", "alpha_upper", "alpha_namesake"}) {
        EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath(fixture).c_str()), 1) << fixture;
    }
    EXPECT_EQ(PIMGR_CountPlugins(), 3);
}

// A veto gives no reason of its own, only the closing message. It comes after binding but before
// settings and init, so the key cannot be read and no init event is recorded.
TEST(Validation, VetoSendsOnlyNotLoadedAndSkipsSettingsAndInit) {
    zqtest::CaptureMessages();
    zqtest::InstallRecorder();
    // Both start at -1, which tells a callback that never ran from one that saw 0.
    static int settings_in_validation = -1;
    static int count_in_validation = -1;
    PIMGR_RegisterValidationFunc([](PluginDescriptor *candidate) {
        char value[16];
        settings_in_validation = PIMGR_GetKeyValue(candidate, nullptr, "k", value, sizeof value, "default");
        count_in_validation = PIMGR_CountPlugins();
        return 0;
    });
    std::string path = zqtest::FixturePath("alpha");
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    EXPECT_EQ(Messages(), Expect(path, kNotLoaded));
    EXPECT_EQ(settings_in_validation, 0);
    EXPECT_EQ(count_in_validation, 0);
    EXPECT_TRUE(zqtest::Events().empty());

    // Null removes the validation function. The same file then loads, so the veto left nothing
    // behind that would block a later try.
    PIMGR_RegisterValidationFunc(nullptr);
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 1);
}

// By the time of validation the candidate has its name, path and module, so a host can decide on
// any of them. The values are copied out inside the callback and compared after the load.
TEST(Validation, CandidateIsBoundAndQueryable) {
    static std::string seen_name, seen_file;
    static void *seen_module = nullptr;
    PIMGR_RegisterValidationFunc([](PluginDescriptor *candidate) {
        seen_name = zqtest::NameOf(candidate);
        char file[512] = "";
        PIMGR_GetPluginFilename(candidate, file, sizeof file);
        seen_file = file;
        seen_module = PIMGR_GetModuleHandle(candidate);
        return 1;
    });
    std::string path = zqtest::FixturePath("beta");
    ASSERT_EQ(PIMGR_LoadByName(path.c_str()), 1);
    EXPECT_EQ(seen_name, "beta");
    EXPECT_EQ(seen_file, path);
    EXPECT_NE(seen_module, nullptr);
}

// If the path were used as a format, "%s" and "%n" would read or write through arguments that do
// not exist. The expected text has them unchanged, in both messages.
TEST(Messages, PathsAreArgumentsNeverFormats) {
    zqtest::CaptureMessages();
    std::string path = "no/such/%s%n%x.dll";
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    EXPECT_EQ(Messages(), Expect(path, With({{2, "Could not open plugin <{P}>."}})));
}

// The fixed text "Could not open plugin <" takes 23 characters, so 1976 of the 3000 x's fit and
// the closing ">." is lost. The cut shortens the message but does not drop it, and both messages
// still arrive.
TEST(Messages, OverlongMessagesAreCutTo1999Characters) {
    zqtest::CaptureMessages();
    std::string path(3000, 'x');
    EXPECT_EQ(PIMGR_LoadByName(path.c_str()), 0);
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[0].text.size(), 1999u);
    EXPECT_EQ(Messages()[0].text.rfind("Could not open plugin <xxx", 0), 0u);
}

// A null path is treated as a file that cannot be opened, and the messages show it as "(null)".
TEST(Messages, NullPathIsReportedAndRejected) {
    zqtest::CaptureMessages();
    EXPECT_EQ(PIMGR_LoadByName(nullptr), 0);
    EXPECT_EQ(Messages(), Expect("(null)", With({{2, "Could not open plugin <{P}>."}})));
}

TEST(Messages, WithoutReporterLoadingBehavesTheSameAndTheFirstFoundReporterStays) {
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    zqtest::CaptureMessages();  // published only now: the next message finds it
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("beta").c_str()), 1);
    // Only beta's message is there: the one for alpha was dropped, not kept until a reporter
    // appeared.
    EXPECT_EQ(Messages().size(), 1u);

    static int replacement_calls = 0;
    // Static, so the object and its address stay valid for as long as the interface is registered.
    static MessageReporter replacement = {{}, [](int, const char *) { return ++replacement_calls; }};
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &replacement);
    PIMGR_Exit();
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("gamma").c_str()), 1);
    // gamma's message went to the first reporter, which brings its count to 2. Once found, a
    // reporter is kept even across PIMGR_Exit and a new registration under the same interface
    // name.
    EXPECT_EQ(replacement_calls, 0);
    EXPECT_EQ(Messages().size(), 2u);
}

// A reporter may be present with a null function. The load must check for it before calling, on
// the failing path as well as on the successful one.
TEST(Messages, ReporterWithoutReportFunctionDropsMessages) {
    static MessageReporter silent = {{}, nullptr};
    VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &silent);
    EXPECT_EQ(PIMGR_LoadByName("no/such/file.dll"), 0);
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
}

// A null name is accepted and reads as an empty text, whereas the null_vendor_no_exit row above
// reports its vendor as missing or invalid.
TEST(LoadByName, NoIdentityStringFieldIsRequiredButTheUuid) {
    ASSERT_EQ(PIMGR_LoadByName(zqtest::FixturePath("null_name").c_str()), 1);
    ASSERT_EQ(PIMGR_CountPlugins(), 1);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{""});
}

}  // namespace
