// The finds' length rule, which no loadable plugin can show: a registered
// UUID text takes part with its first 999 characters only (as if copied into
// a 1000-character area), and a valid UUID has 36. A descriptor with a longer
// text is registered here directly, against the static copy of the manager.
#include <gtest/gtest.h>

#include <string>

#include "descriptor.h"
#include "manager_state.h"
#include "plugin_list.h"
#include "uuid_index.h"

namespace {

// A registered descriptor whose UUID text is uuid; unregistered and freed
// again at the end of the test.
class RegisteredText {
public:
    explicit RegisteredText(const std::string &uuid) : descriptor_(CreateDescriptor("/nowhere/long.dll")) {
        SetOwnedString(&descriptor_->uuid, uuid.c_str());
        AppendToPluginList(descriptor_);
    }
    ~RegisteredText() {
        RemoveFromPluginList(descriptor_);
        DestroyDescriptor(descriptor_);
        FreePluginList();
    }
    RegisteredText(const RegisteredText &) = delete;
    RegisteredText &operator=(const RegisteredText &) = delete;
    PluginDescriptor *Get() const { return descriptor_; }

private:
    PluginDescriptor *descriptor_;
};

// Through the UUID index, and through the walk of the list that answers when
// the index was given up for want of memory: both keep the same rule.
TEST(Find, ByUuidComparesTheFirst999Characters) {
    const std::string first999 = std::string(998, 'u') + "v";
    RegisteredText registered(first999 + "-registered");
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walking the list" : "through the index");
        if (walk) {
            UuidIndexClear();
            g_manager.uuid_index.lost = true;
        }
        // The registered text's first 999 characters: the registered text is
        // longer and differs after them, which a whole-text compare refuses.
        EXPECT_EQ(PIMGR_GetPluginByUUID(first999.c_str()), registered.Get());
        // The asked text is taken whole: longer than 999, it equals no cut text.
        EXPECT_EQ(PIMGR_GetPluginByUUID((first999 + "-registered").c_str()), nullptr);
        EXPECT_EQ(PIMGR_GetPluginByUUID((first999 + "-asked").c_str()), nullptr);
        // Different within the 999.
        EXPECT_EQ(PIMGR_GetPluginByUUID(first999.substr(0, 998).c_str()), nullptr);
        EXPECT_EQ(PIMGR_GetPluginByUUID(std::string(999, 'u').c_str()), nullptr);
    }
}

}  // namespace
