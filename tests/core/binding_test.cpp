// Internal operations: binding results, the UUID text check, the library
// handle, string copies and settings-file names.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "binding.h"
#include "descriptor.h"
#include "file_copy.h"
#include "fixture_ids.h"
#include "scratch_dir.h"
#include "settings_name.h"
#include "zqtest_platform.h"

namespace {

// Exercises the internal operations one at a time, below the PIMGR_ calls. Fixture turns a short
// name into the path of a built test library, and most binding and handle tests start from such a
// path. A binding test goes from CreateDescriptor through BindPlugin to ReleasePlugin, and a
// handle test pairs its opens with DLIB_Close, so the tests hand back what they take. The
// remaining tests feed text to the UUID check, the string copy and the settings-file naming, and
// compare the exact bytes or text that comes out.
std::string Fixture(const char *name) { return std::string(ZQ_FIXTURE_DIR) + "/" + name + ".dll"; }

// The result and the open library are separate expectations because a failed bind may still hold
// its library: BIND_INCOMPLETE and BIND_BAD_UUID rows expect it open, BIND_OPEN_FAILED and
// BIND_NOT_A_PLUGIN rows do not.
struct BindCase {
    const char *fixture;
    int result;
    bool library_open;
    const char *name;  // expected name field, nullptr for none
};

// GoogleTest registers the rows under the suite name Fixtures/Binding, so the plain TEST(Binding,
// ...) cases below form a suite of their own and do not clash with this class.
class Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Binding, GivesTheResultAndFillsTheDescriptor) {
    const BindCase &c = GetParam();
    std::string path = Fixture(c.fixture);
    PluginDescriptor *descriptor = CreateDescriptor(path.c_str());
    ASSERT_NE(descriptor, nullptr);
    // EXPECT rather than ASSERT from here on, so that a wrong result still reaches the two release
    // calls at the end.
    EXPECT_EQ(BindPlugin(descriptor), c.result);
    EXPECT_EQ(descriptor->library != nullptr, c.library_open);
    // A null name is expected both when no library was opened and for null_name, which binds with
    // BIND_OK although it has no name.
    if (c.name == nullptr) EXPECT_EQ(descriptor->name, nullptr);
    else EXPECT_STREQ(descriptor->name, c.name);
    // Runs for failed binds too. The descriptor must outlive its binding: its fields are read
    // after this call, and ReleasePlugin then has to cope with a binding that is already gone.
    ReleaseBinding(descriptor);
    EXPECT_EQ(descriptor->library, nullptr);
    EXPECT_EQ(descriptor->init, nullptr);
    EXPECT_EQ(descriptor->exit, nullptr);
    ReleasePlugin(descriptor);
}

// exit_in_dependency matters because a loader's symbol lookup, such as dlsym on a handle, can also
// search a library's dependencies. A zqpExit found there must not count as the plugin's own, so
// the row expects BIND_INCOMPLETE. Each fixture name becomes a test name, so it must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, Binding,
                         ::testing::Values(BindCase{"alpha", BIND_OK, true, "alpha"},
                                           BindCase{"null_name", BIND_OK, true, nullptr},
                                           BindCase{"does_not_exist", BIND_OPEN_FAILED, false, nullptr},
                                           BindCase{"no_version_no_exit", BIND_INCOMPLETE, true, "no_version_no_exit"},
                                           BindCase{"not_a_plugin", BIND_NOT_A_PLUGIN, false, nullptr},  // never mapped
                                           BindCase{"null_uuid", BIND_BAD_UUID, true, "null_uuid"},
                                           BindCase{"bad_uuid", BIND_BAD_UUID, true, "bad_uuid"},
                                           BindCase{"exit_in_dependency", BIND_INCOMPLETE, true, "exit_in_dependency"}),
                         [](const auto &info) { return std::string(info.param.fixture); });

// Binding does not stop or roll back at the first missing symbol: version and exit stay null while
// vendor, uuid and init are filled in. That lets a caller report each missing symbol separately.
TEST(Binding, IncompletePluginKeepsTheStringsItExports) {
    std::string path = Fixture("no_version_no_exit");
    PluginDescriptor *descriptor = CreateDescriptor(path.c_str());
    ASSERT_EQ(BindPlugin(descriptor), BIND_INCOMPLETE);
    EXPECT_STREQ(descriptor->vendor, "Fixture Vendor");
    EXPECT_STREQ(descriptor->uuid, UUID_OTHER);
    EXPECT_EQ(descriptor->version, nullptr);
    EXPECT_NE(descriptor->init, nullptr);
    EXPECT_EQ(descriptor->exit, nullptr);
    // Here the binding is still in place, unlike in the table test, so ReleasePlugin must accept a
    // descriptor in either state.
    ReleasePlugin(descriptor);
}

TEST(Binding, NullDescriptorChangesNothing) { EXPECT_EQ(BindPlugin(nullptr), BIND_NO_DESCRIPTOR); }

// The form is 36 characters: hex digits of either case in groups of 8-4-4-4-12 with dashes
// between. The refused rows include lengths of 35 and 37, and texts of the right length with a
// shifted dash, a letter g or another separator, so a length check alone would not pass.
TEST(UuidText, AcceptsOnlyTheStandardForm) {
    const struct {
        const char *text;
        int valid;
    } cases[] = {
        {UUID_ALPHA, 1},
        {UUID_ALPHA_UPPER, 1},
        {"0f8fad5b-D9CB-469f-a165-70867728950E", 1},
        {nullptr, 0},
        {"", 0},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", 0},
        {"0f8fad5b-d9cb-469f-a165-70867728950", 0},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", 0},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", 0},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", 0},
        {" 0f8fad5b-d9cb-469f-a165-70867728950e", 0},
        {"0f8fad5b-d9cb-469f-a165-70867728950e ", 0},
        {"0f8fad5b_d9cb_469f_a165_70867728950e", 0},
        {"0f8fad5bXd9cb-469f-a165-70867728950e", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(IsValidUUIDText(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(LibraryHandle, OpensRealLibrariesAndRefusesTheRest) {
    // The temporary string lives until the end of the full statement, which is long enough for the
    // open to read its characters.
    LibraryHandle *handle = DLIB_Open(Fixture("alpha").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(DLIB_IsValid(handle), 1);
    EXPECT_NE(DLIB_GetModule(handle), nullptr);
    EXPECT_NE(DLIB_GetSymbol(handle, "zqpInit"), nullptr);
    // Symbol names are matched with their case, so the same letters in capitals find nothing.
    EXPECT_EQ(DLIB_GetSymbol(handle, "ZQPINIT"), nullptr);
    DLIB_Close(handle);

    EXPECT_EQ(DLIB_Open(nullptr), nullptr);
    EXPECT_EQ(DLIB_Open(""), nullptr);
    EXPECT_EQ(DLIB_Open(ZQ_FIXTURE_DIR), nullptr);  // a directory
    EXPECT_EQ(DLIB_Open((std::string(ZQ_TEST_SOURCE_DIR) + "/fixtures/fixture_plugin.c").c_str()), nullptr);
}

const char *IdentityName(LibraryHandle *handle) {
    void *symbol = DLIB_GetSymbol(handle, "zqpIDString");
    return symbol != nullptr ? *static_cast<const char *const *>(symbol) : "<none>";
}

// A bare file name is a file in the current directory, exactly as named. The
// system's library search would find a library of that name elsewhere (such
// as one the process has loaded already), and Windows would add ".dll" to a
// name without an extension; the opener does neither.
TEST(LibraryHandle, BareNameIsThatFileInTheCurrentDirectory) {
    std::filesystem::path scratch = zqtest::MakeScratchDirectory("zqbind-");
    ASSERT_FALSE(scratch.empty());
    zqtest::CopyFileTo(Fixture("alpha"), scratch / "alpha.dll");
    // The two files differ in identity: if the opener added ".dll" to "gamma", the name read back
    // would be "delta" instead of "beta".
    zqtest::CopyFileTo(Fixture("beta"), scratch / "gamma");
    zqtest::CopyFileTo(Fixture("delta"), scratch / "gamma.dll");
    std::filesystem::path previous = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back straight after the
    // opens, before the checks and before the scratch directory is removed.
    std::filesystem::current_path(scratch);
    LibraryHandle *local = DLIB_Open("alpha.dll");
    LibraryHandle *system = DLIB_Open(zqtest::LoadedSystemLibraryName());
    LibraryHandle *without_extension = DLIB_Open("gamma");
    std::filesystem::current_path(previous);

    EXPECT_STREQ(IdentityName(local), "alpha");
    EXPECT_EQ(system, nullptr) << zqtest::LoadedSystemLibraryName() << " came from the library search";
    EXPECT_STREQ(IdentityName(without_extension), "beta");
    // Closed before the removal, because Windows does not delete a library file that is still
    // mapped. The system handle is expected to be null, which DLIB_Close accepts.
    for (LibraryHandle *handle : {local, system, without_extension}) DLIB_Close(handle);
    // With an error code remove_all does not throw on a failed removal, so a leftover directory
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// A path longer than the opener's area is refused, never cut into another path.
TEST(LibraryHandle, PathLongerThanTheAreaIsRefused) {
    std::string path = Fixture("alpha");
    // Each "/." names the same directory again, so the padded path still leads to the real
    // alpha.dll and only its length can be the reason for a refusal.
    std::string padded = std::string(ZQ_FIXTURE_DIR);
    while (padded.size() + std::strlen("/alpha.dll") < kLibraryPathArea) padded += "/.";
    padded += "/alpha.dll";
    // A length equal to the area is already too long, as the terminator needs a place as well.
    ASSERT_GE(padded.size(), static_cast<size_t>(kLibraryPathArea));
    EXPECT_EQ(DLIB_Open(padded.c_str()), nullptr);
    std::string fits = std::string(ZQ_FIXTURE_DIR) + "/alpha.dll";
    // The same file by its short path opens, which ties the refusal above to the length.
    LibraryHandle *handle = DLIB_Open(fits.c_str());
    EXPECT_NE(handle, nullptr);
    DLIB_Close(handle);
}

// What the load knows of a file is the open's input, and why it gave no
// handle is its output, in the caller's own record: every row is opened
// first and checked after the others, so a record that a later open
// overwrote would show.
struct KnownCase {
    const char *label;
    const char *fixture;  // nullptr: a text file named like a plugin
    DlibKnownFile known;
    bool opens;
    bool none_of_the_names;
    bool refused_by_reader;
    const char *reason;  // nullptr: the system loader's own text
};

TEST(LibraryHandle, OpenTakesWhatIsKnownAndGivesItsOwnFailure) {
    zqtest::ScratchDir dir;
    const std::string text_file = dir.Str() + "/text.dll";
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before any open.
    std::ofstream(text_file) << "not a library at all\n";
    DlibCheckedFile refused{};
    refused.failure = {false, true, "the check's own reason"};
    DlibCheckedFile passed{};
    passed.passed = true;
    // The fixtures are chosen against what is known of them. alpha would open by itself, so its
    // refusal can only come from the check's record; not_a_plugin is refused when read, so its
    // opening in the last two rows shows that the file was not read.
    const KnownCase cases[] = {
        {"a plugin", "alpha", {}, true, false, false, ""},
        {"refused by the loader", nullptr, {}, false, false, false, nullptr},
        {"none of the names", "not_a_plugin", {}, false, true, false, "defines none of the names"},
        // The check's refusal is given, the file not read; its pass is mapped
        // without reading it again, as is a plugin the journal knows.
        {"check refused", "alpha", {nullptr, &refused, false}, false, false, true, "the check's own reason"},
        {"check passed", "not_a_plugin", {nullptr, &passed, false}, true, false, false, ""},
        {"known to the journal", "not_a_plugin", {nullptr, nullptr, true}, true, false, false, ""},
    };
    struct Opened {
        LibraryHandle *handle;
        zqplatform::OpenFailure failure;
    };
    // Sized once, before the first open, so the address of each failure record stays valid through
    // both loops.
    std::vector<Opened> opened(std::size(cases));
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const std::string path = cases[row].fixture != nullptr ? Fixture(cases[row].fixture) : text_file;
        opened[row].handle = DLIB_OpenFile(path.c_str(), cases[row].known, &opened[row].failure);
    }
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const KnownCase &c = cases[row];
        SCOPED_TRACE(c.label);
        const zqplatform::OpenFailure &failure = opened[row].failure;
        EXPECT_EQ(opened[row].handle != nullptr, c.opens);
        EXPECT_EQ(failure.none_of_the_names, c.none_of_the_names);
        EXPECT_EQ(failure.refused_by_reader, c.refused_by_reader);
        std::string reason = c.reason != nullptr ? c.reason : zqtest::SystemLoaderError(text_file);
        // Guards the table itself: a row that opens must expect an empty reason, and a row that
        // fails must expect some text.
        EXPECT_EQ(c.opens, reason.empty());
        EXPECT_EQ(failure.reason, reason);
        DLIB_Close(opened[row].handle);
    }
}

TEST(LibraryHandle, InvalidHandlesAreLeftAlone) {
    EXPECT_EQ(DLIB_GetSymbol(nullptr, "zqpInit"), nullptr);
    EXPECT_EQ(DLIB_GetModule(nullptr), nullptr);
    DLIB_Close(nullptr);
    // The three checks break the record in different ways, and it takes the right tag, a self
    // pointer to the record and a non-null module together to make a handle valid.
    LibraryHandle fake = {0x444C4942, nullptr, &fake};
    EXPECT_EQ(DLIB_IsValid(&fake), 0);
    fake.self = &fake;
    fake.module = nullptr;
    EXPECT_EQ(DLIB_IsValid(&fake), 0);
    // Now self and module are both set and only the tag is wrong.
    fake.tag = 0x5A504944;
    fake.module = &fake;
    EXPECT_EQ(DLIB_IsValid(&fake), 0);
}

// The size given covers the terminator, and the rest of that size is filled with zeros. With size
// 6, "abc" gives three letters and three zeros, and bytes 6 and 7 keep their '#'. With size 4,
// "abcdefgh" is cut to "abc" and still returns 1.
TEST(CopyOutString, CutsTerminatesAndZeroFills) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CopyOutString("abc", buffer, 6), 1);
    // Both strings are built with an explicit length of 8, because a comparison as C strings would
    // stop at the first zero and miss the filling and the bytes after it.
    EXPECT_EQ(std::string(buffer, 8), std::string("abc\0\0\0##", 8));
    EXPECT_EQ(CopyOutString("abcdefgh", buffer, 4), 1);
    EXPECT_STREQ(buffer, "abc");
    // Filled again so that the refused calls below, which return 0, can be seen to leave the
    // buffer alone.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CopyOutString("", buffer, 8), 0);
    EXPECT_EQ(CopyOutString(nullptr, buffer, 8), 0);
    EXPECT_EQ(CopyOutString("abc", nullptr, 8), 0);
    EXPECT_EQ(CopyOutString("abc", buffer, 0), 0);
    EXPECT_EQ(buffer[0], '#');
}

// The last dot counts wherever it stands, even in a directory name: "C:/plug.ins/shade" has its
// only dot before "ins", so everything from there on is replaced and the result is "C:/plug.ini".
TEST(SettingsFileName, ReplacesFromTheLastDotOrAppends) {
    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"C:/plugins/shade.dll", "C:/plugins/shade.ini"},
        {"a.b.dll", "a.b.ini"},
        {"C:/plug.ins/shade", "C:/plug.ini"},
        {"shade", "shade.ini"},
        {"", ".ini"},
        {"dir/.dll", "dir/.ini"},
    };
    for (const auto &c : cases) {
        // MakeSettingsFileName is given no size, so the caller must provide enough room; the
        // longest result here has 20 characters. The '#' filling shows that the function writes
        // the terminator itself.
        char name[64];
        std::memset(name, '#', sizeof name);
        MakeSettingsFileName(c.path, name);
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

}  // namespace
