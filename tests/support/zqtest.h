// Shared helpers for the manager's tests: captured messages, fixture plugin
// paths, temporary plugin trees (scratch_dir.h) and the fixture recorder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture_ids.h"
#include "fixture_recorder.h"
#include "scratch_dir.h"
#include "zqpluginmgr.h"

namespace zqtest {

struct Message {
    int severity;
    std::string text;
    bool operator==(const Message &other) const { return severity == other.severity && text == other.text; }
};

// Publishes a message reporter that records every message it receives.
void CaptureMessages();
std::vector<Message> &Messages();
// Calls hook(severity, text) for every captured message as it arrives.
void OnMessage(std::function<void(int, const std::string &)> hook);

// Path of a built fixture plugin, e.g. FixturePath("alpha").
std::string FixturePath(const std::string &name);

// What the fixture plugins' entry points do while a test runs.
using InitHook = std::function<int(const std::string &tag, PluginDescriptor *self, intptr_t, intptr_t)>;
using ExitHook = std::function<void(const std::string &tag, PluginDescriptor *self)>;
// Publishes the recorder; every fixture init and exit is also logged as
// "init:<tag>" and "exit:<tag>" in Events().
void InstallRecorder(InitHook init = nullptr, ExitHook exit = nullptr);
std::vector<std::string> &Events();

// The plugin's name, or "" when it has none.
std::string NameOf(PluginDescriptor *plugin);
// Names of the registered plugins in list order.
std::vector<std::string> RegisteredNames();
// Reads a whole file; "" when missing.
std::string ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const std::string &contents);

}  // namespace zqtest
