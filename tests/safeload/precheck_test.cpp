// The export-table pre-check: a file that defines none of the six names is
// passed over before the loader maps it (no constructor of it runs); a file
// that defines any of them, or that cannot be read as a library of our kind,
// goes to the loader as before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_outcome.h"
#include "zqtest.h"
#include "zqtest_platform.h"

#if !defined(_WIN32)
#include <elf.h>
#include <link.h>

#include "elf_file.h"
#include "hostile_util.h"
#endif

namespace {

struct Candidate {
    const char *label;
    // Puts the candidate file into dir and returns its path.
    std::function<std::string(const zqtest::ScratchDir &dir)> make;
    int outcome;
    // The fixture tag whose constructor marks a mapping; nullptr: not asked.
    const char *tag;
    bool mapped;
};

void PrintTo(const Candidate &candidate, std::ostream *out) { *out << candidate.label; }

using load_outcome::g_detail;
using load_outcome::g_outcome;
using load_outcome::RememberOutcome;
using load_outcome::WasMapped;

std::function<std::string(const zqtest::ScratchDir &)> Copy(const std::string &fixture) {
    return [fixture](const zqtest::ScratchDir &dir) { return dir.AddFixture(fixture, "candidate.dll"); };
}

std::function<std::string(const zqtest::ScratchDir &)> Bytes(std::function<std::string()> bytes) {
    return [bytes](const zqtest::ScratchDir &dir) {
        std::string path = dir.Str() + "/candidate.dll";
        zqtest::WriteFile(path, bytes());
        return path;
    };
}

#if defined(_WIN32)
uint32_t Little(const std::string &bytes, std::size_t at, int width) {
    uint32_t value = 0;
    for (int index = width - 1; index >= 0; --index)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + index));
    return value;
}

// The ordinal-only fixture with its export directory's name and name-ordinal
// table addresses set to 0.
std::string OrdinalsOnlyWithoutNameTables() {
    std::string bytes = zqtest::ReadFile(zqtest::FixturePath("ordinal_only"));
    const std::size_t nt = Little(bytes, 0x3c, 4), optional = nt + 24;
    const uint32_t export_rva = Little(bytes, optional + 112, 4);
    const std::size_t sections = optional + Little(bytes, nt + 20, 2);
    for (uint32_t index = 0; index < Little(bytes, nt + 6, 2); ++index) {
        const std::size_t at = sections + 40 * index;
        const uint32_t rva = Little(bytes, at + 12, 4), raw_size = Little(bytes, at + 16, 4);
        if (export_rva < rva || export_rva - rva >= raw_size) continue;
        const std::size_t directory = Little(bytes, at + 20, 4) + (export_rva - rva);
        if (Little(bytes, directory + 24, 4) != 0) throw std::runtime_error("the fixture exports names");
        bytes.replace(directory + 32, 8, std::string(8, '\0'));
        return bytes;
    }
    throw std::runtime_error("no export directory");
}
#endif

std::string Garbage() {
    std::mt19937 random(12);
    std::string bytes(8192, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

#if !defined(_WIN32)
// alpha with its section header table forgotten, as some packers leave it;
// the loader never reads section headers.
std::string WithoutSectionHeaders() {
    zqtest::ElfFile file("alpha");
    ElfW(Ehdr) header = file.Header();
    header.e_shoff = 0;
    header.e_shnum = 0;
    header.e_shstrndx = 0;
    file.Put(0, header);
    return file.Bytes();
}

// A 32-bit ELF header: not of this process's kind, so the loader decides.
std::string ElfOfOtherClass() {
    Elf32_Ehdr header = {};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_386;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
    bytes.resize(4096, '\0');
    return bytes;
}
#endif

std::vector<Candidate> Candidates() {
    std::vector<Candidate> candidates = {
        {"Plugin", Copy("alpha"), PIMGR_OUTCOME_LOADED, "alpha", true},
        {"OnlyVendor", Copy("only_vendor"), PIMGR_OUTCOME_INCOMPLETE, "only_vendor", true},
        {"OnlyName", Copy("only_name"), PIMGR_OUTCOME_INCOMPLETE, "only_name", true},
        {"OnlyUuid", Copy("only_uuid"), PIMGR_OUTCOME_INCOMPLETE, "only_uuid", true},
        {"OnlyVersion", Copy("only_version"), PIMGR_OUTCOME_INCOMPLETE, "only_version", true},
        {"OnlyInit", Copy("only_init"), PIMGR_OUTCOME_INCOMPLETE, "only_init", true},
        {"OnlyExit", Copy("only_exit"), PIMGR_OUTCOME_INCOMPLETE, "only_exit", true},
        {"NoneOfTheNames", Copy("not_a_plugin"), PIMGR_OUTCOME_NOT_A_PLUGIN, "not_a_plugin", false},
        {"StrippedPlugin", Copy("alpha_stripped"), PIMGR_OUTCOME_LOADED, "alpha", true},
        {"StrippedNonPlugin", Copy("not_a_plugin_stripped"), PIMGR_OUTCOME_NOT_A_PLUGIN, "not_a_plugin", false},
        {"LargePlugin", Copy("bulky_plugin"), PIMGR_OUTCOME_LOADED, "bulky_plugin", true},
        {"LargeNonPlugin", Copy("bulky_non_plugin"), PIMGR_OUTCOME_NOT_A_PLUGIN, "bulky_non_plugin", false},
        {"Garbage", Bytes(Garbage), PIMGR_OUTCOME_OPEN_FAILED, nullptr, false},
        {"Empty", Bytes([] { return std::string(); }), PIMGR_OUTCOME_OPEN_FAILED, nullptr, false},
    };
#if !defined(_WIN32)
    std::vector<Candidate> elf_only = {
        {"NoSectionHeaders", Bytes(WithoutSectionHeaders), PIMGR_OUTCOME_LOADED, "alpha", true},
        {"Truncated", Bytes([] { return hostile::FixturePrefix("alpha", hostile::FixtureSize("alpha") / 2); }),
         PIMGR_OUTCOME_OPEN_FAILED, nullptr, false},
        {"WindowsDll", Bytes(hostile::MinimalPeDll), PIMGR_OUTCOME_OPEN_FAILED, nullptr, false},
        {"ElfOfOtherClass", Bytes(ElfOfOtherClass), PIMGR_OUTCOME_OPEN_FAILED, nullptr, false},
    };
    candidates.insert(candidates.end(), elf_only.begin(), elf_only.end());
#else
    // Exports by ordinal only, with both name-table addresses also 0 as some
    // system DLLs have them: it defines none of the names, and its DllMain
    // must never run in the host.
    candidates.push_back(
        {"OrdinalsOnly", Bytes(OrdinalsOnlyWithoutNameTables), PIMGR_OUTCOME_NOT_A_PLUGIN, "ordinal_only", false});
#endif
    return candidates;
}

class PreCheck : public ::testing::TestWithParam<Candidate> {};

TEST_P(PreCheck, DecidesWhetherTheLoaderSeesTheFile) {
    const Candidate &candidate = GetParam();
    zqtest::ScratchDir dir;
    std::string path = candidate.make(dir);
    zqtest::CaptureMessages();
    PIMGR_SetLoadObserver(RememberOutcome, nullptr);
    int loaded = PIMGR_LoadByName(path.c_str());

    EXPECT_EQ(g_outcome, candidate.outcome) << g_detail;
    EXPECT_EQ(loaded, candidate.outcome == PIMGR_OUTCOME_LOADED ? 1 : 0);
    if (candidate.tag != nullptr) {
        EXPECT_EQ(WasMapped(candidate.tag), candidate.mapped);
    }
    if (candidate.outcome == PIMGR_OUTCOME_NOT_A_PLUGIN) {
        EXPECT_TRUE(zqtest::Messages().empty());
    }
    // A file the pre-check cannot read goes to the loader, whose own words
    // come back. (A truncated file never reaches it: the loader would crash.)
    bool truncated = g_detail == "file shorter than its loadable segments";
    if (candidate.tag == nullptr && candidate.outcome == PIMGR_OUTCOME_OPEN_FAILED && !truncated) {
        EXPECT_EQ(g_detail, zqtest::SystemLoaderError(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PreCheck, ::testing::ValuesIn(Candidates()),
                         [](const auto &info) { return std::string(info.param.label); });

// Libraries whose constructors would end the host (one aborts, one throws)
// lie in the tree beside a plugin. The scan loads the plugin and never maps
// the others.
TEST(HostileNonPlugins, ArePassedOverAndTheHostLivesOn) {
    zqtest::ScratchDir dir;
    dir.AddFixture("aborting_library", "a/aborts.dll");
    dir.AddFixture("throwing_library", "b/throws.dll");
    std::string plugin = dir.AddFixture("alpha", "c/alpha.dll");
    zqtest::CaptureMessages();
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    EXPECT_EQ(zqtest::RegisteredNames(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(zqtest::Messages(), (std::vector<zqtest::Message>{{0, "Plugin <" + plugin + "> loaded."}}));
    PIMGR_Exit();
}

// The system loader stays usable for every thread after a scan: nothing was
// left half-done inside it. A wait of a minute only catches a loader that
// never answers.
TEST(HostileNonPlugins, AnotherThreadCanStillOpenLibrariesAfterTheScan) {
    zqtest::ScratchDir dir;
    dir.AddFixture("throwing_library", "throws.dll");
    dir.AddFixture("alpha", "alpha.dll");
    PIMGR_Init(nullptr, dir.Str().c_str(), 0, 0, 0);
    ASSERT_EQ(PIMGR_CountPlugins(), 1);

    std::string beta = zqtest::FixturePath("beta");
    auto opened = std::async(std::launch::async, [beta] { return zqtest::SystemLoaderError(beta); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the loader hangs";
    EXPECT_EQ(opened.get(), "");
    PIMGR_Exit();
}

}  // namespace
