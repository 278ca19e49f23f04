// The probe and the registry of known files across real processes, on every
// platform: a first start survives files that would crash, hang or end the
// host, and quarantines each with what happened; a second start on the same
// tree starts no helper; the quarantine holds whatever directory the host
// starts from, and is listed with absolute paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "journal_host_run.h"
#include "probe_helper_run.h"
#include "zqtest.h"

namespace {

// A path as the quarantine list gives it: absolute, in the system's own form
// ('\\' between names on Windows, where messages use '/').
std::string Listed(std::string path) {
    if (zqtest::OnWindows()) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Every harmful file of the table among good plugins and a library that is no
// plugin: the first start ends normally with the good ones loaded and each
// harmful one quarantined with what it did in the probe; the second starts no
// helper and keeps them out with the same words.
TEST(Probe, FirstStartSurvivesEveryHarmfulFileAndTheSecondStartsNoHelper) {
    zqtest::ScratchDir tree, state;
    std::string journal = state.Str() + "/journal";
    CountedHelper helper(state);
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    std::string beta = tree.AddFixture("beta", "later/b.dll");
    tree.AddFixture("not_a_plugin", "n.dll");
    const Harmful harmful[] = {
        {"crash.dll", zqtest::ReadFile(zqtest::FixturePath("fault_crash")), kCrashedInProbe},
        {"hang.dll", zqtest::ReadFile(zqtest::FixturePath("fault_hang")), "did not finish within 3 s in the probe"},
        {"exit.dll", zqtest::ReadFile(zqtest::FixturePath("fault_exit")), "ended the probe with exit status 127"},
    };
    std::vector<std::string> paths = WriteIntoTree(tree, harmful, "bad");

    Host first = RunHostWith(journal, tree.Str(), {helper.Option()});
    EXPECT_TRUE(first.Finished()) << first.output;
    EXPECT_TRUE(first.Says("helper 1") && first.Says("policy 1")) << first.output;
    EXPECT_TRUE(first.Says(Loaded(alpha))) << first.output;
    EXPECT_TRUE(first.Says(Loaded(beta))) << first.output;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        EXPECT_TRUE(first.Says(QuarantinedBy(paths[index], harmful[index].detail))) << first.output;
        EXPECT_TRUE(first.Says("[2] Plugin <" + paths[index] + "> " + harmful[index].detail + ".")) << first.output;
    }
    std::size_t starts = helper.Starts();
    EXPECT_GE(starts, 1u);
    EXPECT_LE(starts, paths.size() + 1) << "one helper, and a new one after each failure";

    Host second = RunHostWith(journal, tree.Str(), {helper.Option()});
    EXPECT_TRUE(second.Finished()) << second.output;
    EXPECT_EQ(helper.Starts(), starts) << "a known tree starts no helper";
    EXPECT_TRUE(second.Says(Loaded(alpha))) << second.output;
    EXPECT_TRUE(second.Says(Loaded(beta))) << second.output;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        EXPECT_TRUE(second.Says(QuarantinedBy(paths[index], harmful[index].detail))) << second.output;
        EXPECT_TRUE(second.Says("[2] Plugin <" + paths[index] + "> quarantined: " + harmful[index].detail + "."))
            << second.output;
    }
}

// A file quarantined while the host ran from one directory with a relative
// tree stays quarantined when the host starts from the root with the
// absolute one, and again from the first directory; the list gives its
// absolute path. Both ways into the quarantine: a crash of the host (no
// probe) and a crash in the probe.
TEST(Probe, QuarantineHoldsFromAnyDirectory) {
    struct Case {
        const char *fixture;
        bool probe;
        const char *reason;
    };
    for (Case c : {Case{"crash_in_init", false, "stopped the host during its last load"},
                   Case{"fault_crash", true, kCrashedInProbe}}) {
        SCOPED_TRACE(c.fixture);
        zqtest::ScratchDir base, state;
        std::string journal = state.Str() + "/journal";
        CountedHelper helper(state);
        std::vector<std::string> options = {"cd=" + base.Str()};
        if (c.probe) options.push_back(helper.Option());
        std::string absolute = base.AddFixture(c.fixture, "plugins/zz/crasher.dll");
        std::string alpha = base.AddFixture("alpha", "plugins/a.dll");

        Host first = RunHostWith(journal, "plugins", options);
        EXPECT_EQ(first.Finished(), c.probe) << first.output;

        options[0] = "cd=/";
        options.push_back("list");
        Host elsewhere = RunHostWith(journal, base.Str() + "/plugins", options);
        EXPECT_TRUE(elsewhere.Finished()) << elsewhere.output;
        EXPECT_TRUE(elsewhere.Says("quarantined " + absolute)) << elsewhere.output;
        EXPECT_TRUE(elsewhere.Says(Loaded(base.Str() + "/plugins/a.dll"))) << elsewhere.output;
        EXPECT_TRUE(elsewhere.Says("entry " + Listed(absolute) + " | " + c.reason)) << elsewhere.output;

        options[0] = "cd=" + base.Str();
        Host back = RunHostWith(journal, "plugins", options);
        EXPECT_TRUE(back.Finished()) << back.output;
        EXPECT_TRUE(back.Says("quarantined plugins/zz/crasher.dll")) << back.output;
        EXPECT_TRUE(back.Says("entry " + Listed(absolute) + " | " + c.reason)) << back.output;
        EXPECT_EQ(helper.Starts(), c.probe ? 1u : 0u);
    }
}

// The flag needs a journal in use and a helper this process can start.
TEST(ProbePolicy, NeedsAJournalAndAHelper) {
    zqtest::ScratchDir state;
    EXPECT_EQ(PIMGR_SetProbeHelper(std::filesystem::absolute(ZQ_PROBE_HELPER_BUILT).string().c_str(), 0), 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES), 0) << "no journal";
    ASSERT_EQ(PIMGR_SetCrashJournal((state.Str() + "/journal").c_str()), 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES), 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_DEFAULT), 1);
    EXPECT_EQ(PIMGR_SetProbeHelper((state.Str() + "/missing").c_str(), 0), 0);
    EXPECT_EQ(PIMGR_SetProbeHelper(state.Str().c_str(), 0), 0) << "a directory";
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES), 0) << "no helper";
    PIMGR_SetCrashJournal(nullptr);
}

// On Windows the helper a host does not name is zqprobe.exe beside
// zqpluginmgr.dll (in the build, both are in bin/): it is found and does the
// probe's work, and a path that is no program is refused.
TEST(ProbePolicy, WindowsFindsTheHelperBesideTheLibrary) {
    if (!zqtest::OnWindows())
        GTEST_SKIP() << "POSIX looks for the helper at its installed place, built in; the install test checks it";
    zqtest::ScratchDir tree, state;
    std::string exiting = tree.AddFixture("fault_exit", "exit.dll");
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    Host host = RunHostWith(state.Str() + "/journal", tree.Str(), {"probe="});
    EXPECT_TRUE(host.Finished()) << host.output;
    EXPECT_TRUE(host.Says("helper 1") && host.Says("policy 1")) << host.output;
    EXPECT_TRUE(host.Says(QuarantinedBy(exiting, "ended the probe with exit status 127"))) << host.output;
    EXPECT_TRUE(host.Says(Loaded(alpha))) << host.output;

    zqtest::WriteFile(state.Str() + "/text.exe", "not a program");
    EXPECT_EQ(PIMGR_SetProbeHelper((state.Str() + "/text.exe").c_str(), 0), 0);
    EXPECT_EQ(PIMGR_SetProbeHelper("zqprobe.exe", 0), 0) << "a relative path";
    EXPECT_EQ(PIMGR_SetProbeHelper(nullptr, 0), 1);
}

// On Windows the helper takes a plugin's DLLs from a PATH that starts with
// the host program's folder: a plugin that needs a DLL only that folder holds
// (not the helper's folder, not the system's search) survives the probe and
// loads, as it loads in the host without the probe.
TEST(ProbePolicy, WindowsHelperFindsADllOnlyTheHostsFolderHolds) {
#if defined(ZQ_HOST_ONLY_DLL)
    zqtest::ScratchDir tree, state, folder;
    const std::filesystem::path dll(ZQ_HOST_ONLY_DLL);
    std::filesystem::copy_file(ZQ_JOURNAL_HOST, folder.Str() + "/journal_host.exe");
    std::filesystem::copy_file(dll, folder.Str() + "/" + dll.filename().string());
    std::string plugin = tree.AddFixture("needs_missing", "m.dll");
    std::string helper = "probe=" + std::filesystem::canonical(ZQ_PROBE_HELPER_BUILT).string();
    zqtest::ProgramRun run =
        zqtest::RunProgram(folder.Str() + "/journal_host.exe", {state.Str() + "/journal", tree.Str(), helper});
    Host host{run.status, zqtest::FromTextOutput(run.output)};
    EXPECT_TRUE(host.Finished()) << host.output;
    EXPECT_TRUE(host.Says("helper 1") && host.Says("policy 1")) << host.output;
    EXPECT_TRUE(host.Says(Loaded(plugin))) << host.output;
#else
    GTEST_SKIP() << "the PATH the Windows helper is started with";
#endif
}

// Every call that turns the probe on or names a helper says why it returns 0,
// and names the helper it uses when it returns 1.
TEST(ProbePolicy, SaysWhyItIsNotSetAndWhichHelperIsUsed) {
    zqtest::CaptureMessages();
    zqtest::ScratchDir state;
    std::string helper = std::filesystem::canonical(ZQ_PROBE_HELPER_BUILT).string();
    std::string missing = state.Str() + "/missing";
    EXPECT_EQ(PIMGR_SetProbeHelper("zqprobe", 0), 0);
    EXPECT_EQ(PIMGR_SetProbeHelper(missing.c_str(), 0), 0);
    EXPECT_EQ(PIMGR_SetProbeHelper(helper.c_str(), 0), 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES), 0) << "no journal";
    EXPECT_EQ(PIMGR_SetLoadPolicy(0x80u), 0);
    ASSERT_EQ(PIMGR_SetCrashJournal((state.Str() + "/journal").c_str()), 1);
    EXPECT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES), 1);
    const std::vector<zqtest::Message> expected = {
        {2, "Probe helper <zqprobe> cannot be used: the path is not absolute."},
        {2, "Probe helper <" + missing + "> cannot be used: there is no program there."},
        {0, "Probe helper <" + helper + "> in use."},
        {2, "Load policy 0x2 not set: the probe needs a crash journal in use."},
        {2, "Load policy 0x80 not set: unknown flags."},
        {0, "Probe helper <" + helper + "> in use."},
    };
    EXPECT_EQ(zqtest::Messages(), expected);
    PIMGR_SetCrashJournal(nullptr);
}

// A helper that goes away after the policy was set (an upgrade removed it)
// fails closed: a new file is not mapped unprobed, and the host hears why.
TEST(ProbePolicy, HelperGoneAfterThePolicyWasSetMapsNothingNew) {
    zqtest::ScratchDir state, tree;
    std::string helper = state.Str() + "/" + std::filesystem::path(ZQ_PROBE_HELPER_BUILT).filename().string();
    std::filesystem::copy_file(ZQ_PROBE_HELPER_BUILT, helper);
    ASSERT_EQ(PIMGR_SetCrashJournal((state.Str() + "/journal").c_str()), 1);
    ASSERT_EQ(PIMGR_SetProbeHelper(helper.c_str(), 0), 1);
    ASSERT_EQ(PIMGR_SetLoadPolicy(PIMGR_POLICY_PROBE_NEW_FILES), 1);
    std::filesystem::remove(helper);
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    zqtest::CaptureMessages();
    EXPECT_EQ(PIMGR_LoadByName(alpha.c_str()), 0);
    const std::vector<zqtest::Message> expected = {
        {2, "Probe helper <" + helper + "> cannot be used: there is no program there."},
        {2, "Plugin <" + alpha + "> not loaded: it could not be probed."},
    };
    EXPECT_EQ(zqtest::Messages(), expected);
    EXPECT_EQ(PIMGR_CountPlugins(), 0);
    PIMGR_SetCrashJournal(nullptr);
}

// A program that does not greet is not used: the host is told its path, why,
// and what it wrote to its standard error (which goes to the library), maps
// no file the journal does not know, and quarantines nothing.
TEST(ProbePolicy, HelperThatDoesNotGreetIsNotUsed) {
    zqtest::ScratchDir tree, state;
    std::string crash = tree.AddFixture("fault_crash", "crash.dll");
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    std::string helper = std::filesystem::absolute(ZQ_SILENT_HELPER).string();
    Host host = RunHostWith(state.Str() + "/journal", tree.Str(), {"probe=" + helper, "list"});
    EXPECT_TRUE(host.Finished()) << host.output;
    EXPECT_TRUE(host.Says("[2] Probe helper <" + helper +
                          "> cannot be used: it ended with exit status 0 before it greeted; it said: not a helper."))
        << host.output;
    for (const std::string &path : {crash, alpha})
        EXPECT_TRUE(host.Says("[2] Plugin <" + path + "> not loaded: it could not be probed.")) << host.output;
    EXPECT_EQ(host.output.find("quarantined"), std::string::npos) << host.output;
    EXPECT_EQ(host.output.find("entry "), std::string::npos) << host.output;
}

// What the Windows loader itself survives is refused, not quarantined, at
// every start: an access violation in DllMain (the loader runs DllMain inside
// an exception handler, and LoadLibrary fails) and an entry point patched to
// point into the file's header, which is not executable.
TEST(Probe, WindowsLoaderRefusalsAreNeverQuarantined) {
    if (!zqtest::OnWindows())
        GTEST_SKIP() << "Windows loader behaviour; the ELF damage cases are in journal_probe_test.cpp";
    zqtest::ScratchDir tree, state;
    std::string journal = state.Str() + "/journal";
    CountedHelper helper(state);
    std::string alpha = tree.AddFixture("alpha", "a.dll");
    std::string entry = zqtest::ReadFile(zqtest::FixturePath("gamma"));
    ASSERT_GT(entry.size(), 0x200u);
    uint32_t header = 0;
    std::memcpy(&header, &entry[0x3c], sizeof header);
    ASSERT_LT(header + 24 + 20, entry.size());
    ASSERT_EQ(entry.substr(header, 4), std::string("PE\0\0", 4));
    const uint32_t into_header = 0x10;
    std::memcpy(&entry[header + 24 + 16], &into_header, sizeof into_header);  // AddressOfEntryPoint
    const Harmful refused[] = {
        {"access.dll", zqtest::ReadFile(zqtest::FixturePath("fault_access")), nullptr},
        {"entry.dll", entry, nullptr},
    };
    ExpectRefusedAtEveryStart(journal, tree, helper, alpha, WriteIntoTree(tree, refused));
    EXPECT_GE(helper.Starts(), 1u);
}

}  // namespace
