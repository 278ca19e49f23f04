// Properties: values under integer keys, kept with a loaded plugin.
#include <gtest/gtest.h>

#include "zqtest.h"

namespace {

// Exercises the integer-keyed properties of a plugin: storing, replacing and deleting them, their
// memory, and the refusal of invalid descriptors. Most tests fetch a real descriptor through
// LoadAlpha(), which loads the fixture and looks it up by name. Anything that must be in place
// before the load, such as a pool or a validation function, is therefore set up before that call.
PluginDescriptor *LoadAlpha() {
    EXPECT_EQ(PIMGR_LoadByName(zqtest::FixturePath("alpha").c_str()), 1);
    return PIMGR_GetPluginByName("alpha");
}

TEST(Properties, PutGetReplaceAndDelete) {
    PluginDescriptor *alpha = LoadAlpha();
    // An absent key reads as 0, so a stored 0 would look the same.
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 7), 0);
    EXPECT_EQ(PIMGR_PutPluginProperty(alpha, 7, 70), 1);
    // A negative key is a key like any other, and the widest value must come back uncut.
    EXPECT_EQ(PIMGR_PutPluginProperty(alpha, -1, INTPTR_MAX), 1);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 7), 70);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, -1), INTPTR_MAX);
    EXPECT_EQ(PIMGR_PutPluginProperty(alpha, 7, 71), 1);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 7), 71);

    PIMGR_DeletePluginProperty(alpha, 12345);  // absent: the others stay
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 7), 71);
    PIMGR_DeletePluginProperty(alpha, 7);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 7), 0);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, -1), INTPTR_MAX);
}

// Lists left behind would show as leaks in the sanitizer build.
TEST(Properties, EmptyingTheListFreesItAndAPutMakesANewOne) {
    MemoryPool pool = ZQMEMMGR_CreatePool("properties");
    // The directory does not exist, so this call only hands over the pool.
    PIMGR_Init(pool, "no/such/dir", 0, 0, 0);
    PluginDescriptor *alpha = LoadAlpha();
    PIMGR_PutPluginProperty(alpha, 1, 10);
    PIMGR_DeletePluginProperty(alpha, 1);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 1), 0);
    PIMGR_DeletePluginProperty(alpha, 1);  // no list: nothing happens
    EXPECT_EQ(PIMGR_PutPluginProperty(alpha, 2, 20), 1);
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 2), 20);
    PIMGR_PutPluginProperty(alpha, 3, 30);  // freed with the descriptor
    PIMGR_Exit();
    EXPECT_EQ(ZQMEMMGR_LiveBlocks(pool), 0u);
}

TEST(Properties, InvalidDescriptorsAreRefused) {
    int not_a_descriptor[8] = {};
    auto *foreign = reinterpret_cast<PluginDescriptor *>(not_a_descriptor);
    for (PluginDescriptor *plugin : {static_cast<PluginDescriptor *>(nullptr), foreign}) {
        EXPECT_EQ(PIMGR_PutPluginProperty(plugin, 1, 1), 0);
        EXPECT_EQ(PIMGR_GetPluginProperty(plugin, 1), 0);
        PIMGR_DeletePluginProperty(plugin, 1);
    }
    // A refusal must not have written through the foreign pointer.
    for (int value : not_a_descriptor) EXPECT_EQ(value, 0);
}

TEST(Properties, SetInValidationAndKeptThroughInit) {
    // The put returns 1, which also serves as the validator's approval; a refused put would make
    // the load fail.
    PIMGR_RegisterValidationFunc([](PluginDescriptor *candidate) { return PIMGR_PutPluginProperty(candidate, 5, 55); });
    PluginDescriptor *alpha = LoadAlpha();
    EXPECT_EQ(PIMGR_GetPluginProperty(alpha, 5), 55);
}

}  // namespace
