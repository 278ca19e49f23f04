/* zqpluginmgr.hpp: a header-only C++17 layer over the manager's C exports.
 *
 *     zq::MessageSink sink([](int severity, const std::string &text) { ... });
 *     zq::init("plugins");
 *     zq::ExitGuard guard;                 // PIMGR_Exit when the scope ends
 *     for (auto plugin : zq::plugins()) std::cout << plugin.name() << '\n';
 *
 * Nothing here adds state of its own beyond the message sink: every call goes
 * straight to the C exports, so C and C++ code can share one manager. The same
 * rules apply: one thread, and a Plugin is a handle that must not be used once
 * its plugin is unloaded or shut down (take a fresh zq::plugins() instead). No
 * C++ exception crosses into the manager: exceptions thrown in callbacks are
 * caught on the C side of the call and thrown again once the call returns,
 * except in a MessageSink's handler, where an exception is swallowed and that
 * one message is lost (a message can come from deep inside any call). */
#ifndef ZQPLUGINMGR_HPP
#define ZQPLUGINMGR_HPP

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "zqpluginmgr.hpp needs C++17 or later (-std=c++17; CMake: linking zqpluginmgr::zqpluginmgr asks for it)"
#endif

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zqpluginmgr.h"

namespace zq {

namespace detail {

// The manager copies text into a caller's buffer and cuts it to fit without
// saying so. A copy that fills the buffer may have been cut, so it is read
// again into a larger one.
constexpr int kFirstTextArea = 256;
constexpr int kLargestTextArea = 1 << 24;

template <typename Copy>
std::optional<std::string> ReadText(Copy copy) {
    for (int size = kFirstTextArea;; size *= 2) {
        std::string buffer(static_cast<std::size_t>(size), '\0');
        if (copy(&buffer[0], size) == 0) return std::nullopt;
        std::size_t length = std::strlen(buffer.c_str());
        if (length + 1 < static_cast<std::size_t>(size) || size >= kLargestTextArea) {
            buffer.resize(length);
            return buffer;
        }
    }
}

inline std::string TextOrEmpty(int (*getter)(PluginDescriptor *, char *, int), PluginDescriptor *plugin) {
    auto text = ReadText([&](char *buffer, int size) { return getter(plugin, buffer, size); });
    return text ? *text : std::string();
}

inline const char *OrNull(const std::optional<std::string> &text) { return text ? text->c_str() : nullptr; }

}  // namespace detail

/* Key/value settings of one plugin, in its section (the plugin's name) or in
 * a subsection ("name.subsection"). They live in the plugin's .ini file, which
 * PIMGR_Exit writes. */
class Settings {
public:
    Settings(PluginDescriptor *plugin, std::optional<std::string> subsection)
        : plugin_(plugin), subsection_(std::move(subsection)) {}

    // The value, or nothing when the key is missing (nothing is added then).
    std::optional<std::string> get(const std::string &key) const { return Read(key, nullptr); }

    // The value; a missing key is first added with the fallback, as the C call does.
    std::string get(const std::string &key, const std::string &fallback) const {
        auto value = Read(key, fallback.c_str());
        return value ? *value : fallback;
    }

    // true when stored (creating the key and the section as needed).
    bool set(const std::string &key, const std::string &value) const {
        return PIMGR_SetKeyValue(plugin_, detail::OrNull(subsection_), key.c_str(), value.c_str()) != 0;
    }

private:
    std::optional<std::string> Read(const std::string &key, const char *fallback) const {
        return detail::ReadText([&](char *buffer, int size) {
            return PIMGR_GetKeyValue(plugin_, detail::OrNull(subsection_), key.c_str(), buffer, size, fallback);
        });
    }

    PluginDescriptor *plugin_;
    std::optional<std::string> subsection_;
};

/* One registered plugin: a copyable handle around its descriptor. */
class Plugin {
public:
    explicit Plugin(PluginDescriptor *descriptor) noexcept : descriptor_(descriptor) {}

    PluginDescriptor *descriptor() const noexcept { return descriptor_; }

    std::string name() const { return detail::TextOrEmpty(PIMGR_GetPluginName, descriptor_); }
    std::string vendor() const { return detail::TextOrEmpty(PIMGR_GetPluginVendor, descriptor_); }
    std::string uuid() const { return detail::TextOrEmpty(PIMGR_GetPluginUUID, descriptor_); }
    std::string version() const { return detail::TextOrEmpty(PIMGR_GetPluginVersion, descriptor_); }
    // The file's whole path as it was loaded.
    std::string path() const { return detail::TextOrEmpty(PIMGR_GetPluginFilename, descriptor_); }
    // The path up to its last '/'; empty for a path without one.
    std::string directory() const { return detail::TextOrEmpty(PIMGR_GetPluginPath, descriptor_); }
    std::string help_file() const { return detail::TextOrEmpty(PIMGR_GetHelpFile, descriptor_); }
    bool set_help_file(const std::string &path) const { return PIMGR_SetHelpFile(descriptor_, path.c_str()) != 0; }
    void *module() const noexcept { return PIMGR_GetModuleHandle(descriptor_); }

    Settings settings() const { return Settings(descriptor_, std::nullopt); }
    Settings settings(const std::string &subsection) const { return Settings(descriptor_, subsection); }

    intptr_t property(intptr_t key) const noexcept { return PIMGR_GetPluginProperty(descriptor_, key); }
    bool set_property(intptr_t key, intptr_t value) const noexcept {
        return PIMGR_PutPluginProperty(descriptor_, key, value) != 0;
    }
    void erase_property(intptr_t key) const noexcept { PIMGR_DeletePluginProperty(descriptor_, key); }

    // Removes the plugin at once, without its zqpExit and without writing its
    // settings. This handle is stale afterwards.
    void unload() const noexcept { PIMGR_UnloadPlugin(descriptor_); }

    friend bool operator==(const Plugin &a, const Plugin &b) noexcept { return a.descriptor_ == b.descriptor_; }
    friend bool operator!=(const Plugin &a, const Plugin &b) noexcept { return !(a == b); }

private:
    PluginDescriptor *descriptor_;
};

/* The registered plugins in list order, as they are at the call. */
inline std::vector<Plugin> plugins() {
    struct Collected {
        std::vector<Plugin> list;
        std::exception_ptr failure;
    } collected;
    PIMGR_EnumPlugins(
        [](PluginDescriptor *plugin, void *user) -> int {
            auto *into = static_cast<Collected *>(user);
            try {
                into->list.emplace_back(plugin);
                return 1;
            } catch (...) {
                into->failure = std::current_exception();
                return 0;
            }
        },
        &collected);
    if (collected.failure) std::rethrow_exception(collected.failure);
    return std::move(collected.list);
}

inline int plugin_count() noexcept { return PIMGR_CountPlugins(); }

inline std::optional<Plugin> find_by_name(const std::string &name) {
    PluginDescriptor *found = PIMGR_GetPluginByName(name.c_str());
    return found != nullptr ? std::optional<Plugin>(Plugin(found)) : std::nullopt;
}

inline std::optional<Plugin> find_by_uuid(const std::string &uuid) {
    PluginDescriptor *found = PIMGR_GetPluginByUUID(uuid.c_str());
    return found != nullptr ? std::optional<Plugin>(Plugin(found)) : std::nullopt;
}

/* The start-up scan of PIMGR_Init: only the first call in a process scans. */
inline void init(const std::string &directory, intptr_t arg1 = 0, intptr_t arg2 = 0, MemoryPool pool = nullptr) {
    PIMGR_Init(pool, directory.c_str(), arg1, arg2, 0);
}

/* Loads one plugin file: true when it was registered. */
inline bool load(const std::string &path) { return PIMGR_LoadByName(path.c_str()) != 0; }

/* Calls PIMGR_Exit when it goes out of scope: each plugin's zqpExit, then its
 * settings file is written and its library closed. */
class ExitGuard {
public:
    ExitGuard() = default;
    ~ExitGuard() { PIMGR_Exit(); }
    ExitGuard(const ExitGuard &) = delete;
    ExitGuard &operator=(const ExitGuard &) = delete;
};

/* Receives the manager's messages (severity 0 notice, 2 error) while it
 * exists. The manager keeps the reporter it finds for the rest of the
 * process, so one reporter of static lifetime is published and sinks take
 * turns behind it; a nested sink hands back to the one before it. */
class MessageSink {
public:
    using Handler = std::function<void(int severity, const std::string &text)>;

    explicit MessageSink(Handler handler) : previous_(std::move(Current())) {
        Current() = std::move(handler);
        void *published = nullptr;
        if (VI_QueryInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &published) == 0 || published != &Reporter()) {
            replaced_ = published;
            VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &Reporter());
        }
    }

    ~MessageSink() {
        Current() = std::move(previous_);
        if (Current() == nullptr) VI_RegisterInterface(ZQ_MESSAGE_REPORTER_INTERFACE, replaced_);
    }

    MessageSink(const MessageSink &) = delete;
    MessageSink &operator=(const MessageSink &) = delete;

private:
    static Handler &Current() {
        static Handler handler;
        return handler;
    }

    // A handler that throws loses that one message: nothing may unwind
    // through the manager.
    static int Deliver(int severity, const char *text) {
        try {
            if (Current() == nullptr) return 0;
            Current()(severity, text != nullptr ? std::string(text) : std::string());
            return 1;
        } catch (...) {
            return 0;
        }
    }

    static MessageReporter &Reporter() {
        static MessageReporter reporter = {{nullptr, nullptr, nullptr}, &MessageSink::Deliver};
        return reporter;
    }

    Handler previous_;
    void *replaced_ = nullptr;
};

}  // namespace zq

#endif
