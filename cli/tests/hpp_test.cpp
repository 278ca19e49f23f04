// zqpluginmgr.hpp over the C exports: the plugin range, identity and
// settings as std::string, the exit guard and the message sink.
#include <zqpluginmgr.hpp>

#include <stdexcept>

#include "run_pimgr.h"

namespace {

using namespace clitest;

TEST(CppLayer, PluginsAreARangeInListOrderWithTheirIdentity) {
    ASSERT_TRUE(zq::load(Fixture("good")));
    ASSERT_TRUE(zq::load(Fixture("other")));
    std::vector<std::string> names;
    for (auto plugin : zq::plugins()) names.push_back(plugin.name());
    EXPECT_EQ(names, (std::vector<std::string>{"good", "other"}));
    zq::Plugin good = zq::plugins().front();
    EXPECT_EQ(good.vendor(), "cli fixtures");
    EXPECT_EQ(good.version(), "1.0.0");
    EXPECT_EQ(good.uuid(), "6f1c2a8e-4b7d-4e0a-9c35-2d8f1b6a7e90");
    EXPECT_EQ(good.path(), Fixture("good"));
    EXPECT_EQ(good.directory(), CLI_FIXTURES);
    EXPECT_EQ(zq::find_by_name("other"), zq::plugins().back());
    EXPECT_EQ(zq::find_by_uuid("6f1c2a8e-4b7d-4e0a-9c35-2d8f1b6a7e90"), good);
    EXPECT_FALSE(zq::find_by_name("nobody").has_value());
    PIMGR_Exit();
    EXPECT_TRUE(zq::plugins().empty());
}

// The C calls cut text to the buffer they are given; the layer must not.
TEST(CppLayer, LongTextComesBackWhole) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    ASSERT_TRUE(zq::load((dir / "good.dll").generic_string()));
    zq::Plugin plugin = zq::plugins().front();
    std::string long_help(5000, 'h');
    ASSERT_TRUE(plugin.set_help_file(long_help));
    EXPECT_EQ(plugin.help_file(), long_help);
    std::string exactly_first_area(255, 'x');  // fills the first buffer to the last byte
    ASSERT_TRUE(plugin.settings().set("edge", exactly_first_area));
    EXPECT_EQ(plugin.settings().get("edge"), exactly_first_area);
    std::string long_value(3000, 'v');
    ASSERT_TRUE(plugin.settings().set("long", long_value));
    EXPECT_EQ(plugin.settings().get("long"), long_value);
    PIMGR_Exit();
}

TEST(CppLayer, SettingsGetSetAndFallbackPersistThroughTheExitGuard) {
    fs::path dir = WorkDir();
    CopyFixture("good", dir / "good.dll");
    {
        zq::ExitGuard guard;
        ASSERT_TRUE(zq::load((dir / "good.dll").generic_string()));
        zq::Plugin plugin = zq::plugins().front();
        EXPECT_EQ(plugin.settings().get("colour"), std::nullopt);
        EXPECT_EQ(plugin.settings().get("colour", "blue"), "blue");  // added now
        EXPECT_EQ(plugin.settings().get("colour"), "blue");
        EXPECT_TRUE(plugin.settings("window").set("width", "640"));
        EXPECT_EQ(plugin.settings("window").get("width"), "640");
        EXPECT_EQ(plugin.settings().get("width"), std::nullopt);
        EXPECT_TRUE(plugin.settings().set("empty", ""));
        EXPECT_EQ(plugin.settings().get("empty"), "");
        EXPECT_EQ(zq::plugin_count(), 1);
    }
    // The guard ran PIMGR_Exit: the plugin is gone and its settings written.
    EXPECT_EQ(zq::plugin_count(), 0);
    // Every value set, the fallback that get added and the empty one, each
    // under its section, and nothing else.
    std::string written = FromTextStream(ReadAll(dir / "good.ini"));
    EXPECT_EQ(written, "[good]\ncolour=blue\nempty=\n\n[good.window]\nwidth=640\n");
}

TEST(CppLayer, PropertiesAndUnload) {
    ASSERT_TRUE(zq::load(Fixture("good")));
    zq::Plugin plugin = zq::plugins().front();
    EXPECT_TRUE(plugin.set_property(7, 700));
    EXPECT_EQ(plugin.property(7), 700);
    plugin.erase_property(7);
    EXPECT_EQ(plugin.property(7), 0);
    EXPECT_NE(plugin.module(), nullptr);
    plugin.unload();
    EXPECT_EQ(zq::plugin_count(), 0);
    EXPECT_FALSE(zq::find_by_name("good").has_value());
}

TEST(CppLayer, MessageSinksTakeTurnsAndSwallowTheirExceptions) {
    std::vector<std::string> outer, inner;
    zq::MessageSink outer_sink(
        [&](int severity, const std::string &text) { outer.push_back(std::to_string(severity) + " " + text); });
    {
        zq::MessageSink inner_sink([&](int, const std::string &text) { inner.push_back(text); });
        EXPECT_FALSE(zq::load(Fixture("no_exit")));
    }
    EXPECT_FALSE(zq::load(Fixture("bad_uuid")));
    EXPECT_EQ(inner, (std::vector<std::string>{"Missing function <zqpExit> in plugin <" + Fixture("no_exit") + ">.",
                                               "Plugin <" + Fixture("no_exit") + "> not loaded."}));
    EXPECT_EQ(outer, (std::vector<std::string>{"2 Invalid UUID in plugin <" + Fixture("bad_uuid") + ">.",
                                               "2 Plugin <" + Fixture("bad_uuid") + "> not loaded."}));
    {
        zq::MessageSink throwing([](int, const std::string &) { throw std::runtime_error("no"); });
        EXPECT_FALSE(zq::load(Fixture("init_fails")));  // the manager goes on regardless
    }
    EXPECT_EQ(outer.size(), 2u);
}

TEST(CppLayer, InitScansADirectory) {
    fs::path dir = WorkDir();
    fs::create_directories(dir / "nested");
    CopyFixture("good", dir / "good.dll");
    CopyFixture("other", dir / "nested" / "other.dll");
    zq::ExitGuard guard;
    zq::init(dir.generic_string());
    ASSERT_EQ(zq::plugin_count(), 2);
    EXPECT_EQ(zq::plugins().back().directory(), (dir / "nested").generic_string());
}

}  // namespace
