// Whether a library is still mapped after its unload, asked as the crash
// journal and the probe helper ask it: by an address of the library's own,
// taken while it was open, with no file opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqplatform/dynlib.h"
#include "zqtest.h"

namespace {

struct Holding {
    const char *fixture;
    int references;          // opens before the first CloseLibrary
    bool after_one_close;    // mapped after that one close
    bool after_every_close;  // mapped once every reference is closed
};

std::vector<Holding> Holdings() {
    std::vector<Holding> rows = {
        {"alpha", 1, false, false},
        // Another holder keeps it: mapped until the last reference goes.
        {"alpha", 2, true, false},
    };
#if !defined(_WIN32)
    // Linked so that it can never be unloaded: its finalisers run at exit.
    rows.push_back({"exit_quiet", 1, true, true});
#endif
    return rows;
}

class StillMapped : public ::testing::TestWithParam<Holding> {};

TEST_P(StillMapped, AfterItsUnloadIsToldByAnAddressOfItsOwn) {
    const Holding &row = GetParam();
    const std::string path = zqtest::FixturePath(row.fixture);
    std::vector<void *> modules;
    for (int open = 0; open < row.references; ++open) {
        zqplatform::OpenFailure failure{};
        void *module = zqplatform::OpenKnownLibrary(path.c_str(), &failure);
        ASSERT_NE(module, nullptr) << path << ": " << failure.reason;
        modules.push_back(module);
    }
    const void *own = zqplatform::FindExport(modules[0], "zqpInit");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(zqplatform::IsLibraryMapped(own)) << "while it is open";
    zqplatform::CloseLibrary(modules.back());
    modules.pop_back();
    EXPECT_EQ(zqplatform::IsLibraryMapped(own), row.after_one_close);
    for (void *module : modules) zqplatform::CloseLibrary(module);
    EXPECT_EQ(zqplatform::IsLibraryMapped(own), row.after_every_close);
}

std::string HoldingName(const ::testing::TestParamInfo<Holding> &info) {
    return std::string(info.param.fixture) + "_" + std::to_string(info.param.references);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StillMapped, ::testing::ValuesIn(Holdings()), HoldingName);

// An address in no library, or none at all, is no library mapped.
TEST(StillMapped, NoAddressOfALibraryIsNoLibrary) {
    int on_the_stack = 0;
    EXPECT_FALSE(zqplatform::IsLibraryMapped(nullptr));
    EXPECT_FALSE(zqplatform::IsLibraryMapped(&on_the_stack));
}

}  // namespace
