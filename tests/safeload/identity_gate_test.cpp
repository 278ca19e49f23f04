// The identity gate of the pre-check: a file the caller refuses on its
// identity alone (a duplicate, an invalid UUID) is refused before its export
// table is read, so that even the reader's refusal of a damaged file is not
// reached; a file the gate lets through is judged as without a gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_util.h"
#include "scratch_dir.h"
#include "zqplatform/dynlib.h"
#include "zqportable/pluginsymbols.h"
#include "zqtest.h"

namespace {

struct Gatekeeper {
    bool refuse;
    std::vector<std::string> uuids;  // what the gate was asked about
};

bool Ask(const zqplatform::ImageIdentity &image, void *context) {
    auto *keeper = static_cast<Gatekeeper *>(context);
    const zqplatform::IdentityField &uuid = image.fields[2];
    keeper->uuids.push_back(uuid.state == zqplatform::IdentityFieldState::kText ? uuid.text : "(unknown)");
    return keeper->refuse;
}

struct Checked {
    bool passed;
    zqplatform::OpenFailure failure;
    zqplatform::CandidateIdentity identity;
};

Checked Check(const std::string &path, Gatekeeper *keeper) {
    Checked checked{};
    const zqplatform::IdentityGate gate = {Ask, keeper};
    checked.passed =
        zqplatform::CheckLibraryFile(path.c_str(), zqplatform::kPluginSymbols, zqplatform::kPluginSymbolCount, nullptr,
                                     &checked.failure, &checked.identity, keeper != nullptr ? &gate : nullptr);
    return checked;
}

TEST(IdentityGate, RefusesBeforeTheExportTableIsRead) {
    zqtest::ScratchDir dir;
    // Cut after its identity's strings: the export reader refuses what is
    // left ("file shorter than its loadable segments").
    const std::string cut = dir.Str() + "/cut.dll";
    zqtest::WriteFile(cut, hostile::FixturePrefix("alpha", hostile::FixtureSize("alpha") / 2));
    Checked without_gate = Check(cut, nullptr);
    ASSERT_FALSE(without_gate.passed);
    ASSERT_TRUE(without_gate.failure.refused_by_reader) << without_gate.failure.reason;

    Gatekeeper refusing{true, {}};
    Checked refused = Check(cut, &refusing);
    EXPECT_FALSE(refused.passed);
    EXPECT_TRUE(refused.identity.refused_on_identity);
    EXPECT_FALSE(refused.failure.refused_by_reader) << "the export reader ran first";
    EXPECT_STREQ(refused.failure.reason, "refused on its identity");
    EXPECT_EQ(refusing.uuids.size(), 1u);

    Gatekeeper letting{false, {}};
    Checked let_through = Check(cut, &letting);
    EXPECT_FALSE(let_through.passed);
    EXPECT_FALSE(let_through.identity.refused_on_identity);
    EXPECT_TRUE(let_through.failure.refused_by_reader);
    EXPECT_STREQ(let_through.failure.reason, without_gate.failure.reason);
}

TEST(IdentityGate, LetsAPluginThroughWithItsIdentityRead) {
    const std::string alpha = zqtest::FixturePath("alpha");
    Gatekeeper letting{false, {}};
    Checked checked = Check(alpha, &letting);
    EXPECT_TRUE(checked.passed) << checked.failure.reason;
    EXPECT_TRUE(checked.identity.read);
    EXPECT_FALSE(checked.identity.refused_on_identity);
    ASSERT_EQ(letting.uuids.size(), 1u);
    EXPECT_EQ(checked.identity.image.fields[2].state, zqplatform::IdentityFieldState::kText);
    EXPECT_EQ(letting.uuids[0], checked.identity.image.fields[2].text);
}

}  // namespace
