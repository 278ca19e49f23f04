// pimgr new: writes a plugin project that builds against the installed
// package with zq_add_plugin and passes pimgr check as it stands.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "commands.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

// A name is the plugin's name, its CMake target and its file name, so it
// keeps to characters that are safe in all three.
bool IsValidName(const std::string &name) {
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// A random (version 4) UUID in its text form.
std::string NewUuidText() {
    std::random_device source;
    std::array<std::uint8_t, 16> bytes{};
    for (auto &byte : bytes) byte = static_cast<std::uint8_t>(source() & 0xFF);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

// The text as the body of a C string literal.
std::string CString(const std::string &text) {
    std::string escaped;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            escaped += octal;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

std::string CMakeLists(const std::string &name) {
    return "# Builds the plugin " + name + ".dll against an installed zqpluginmgr:\n"
           "#     cmake -S . -B build -DCMAKE_PREFIX_PATH=<where zqpluginmgr is installed>\n"
           "#     cmake --build build\n"
           "#     pimgr check build/" + name + ".dll\n"
           "cmake_minimum_required(VERSION 3.25)\n"
           "project(" + name + " LANGUAGES C)\n"
           "\n"
           "find_package(zqpluginmgr CONFIG REQUIRED)\n"
           "\n"
           "# A plugin file: " + name + ".dll on every platform, only the plugin symbols exported.\n"
           "zq_add_plugin(" + name + " SOURCES " + name + ".c)\n";
}

std::string Source(const NewOptions &options, const std::string &uuid) {
    const std::string &name = options.name;
    return "/* " + name + ": a plugin for hosts of zqpluginmgr. */\n"
           "#include <zqplugin.h>\n"
           "\n"
           "/* Vendor, name, UUID text and version. The UUID text tells this plugin\n"
           " * apart from every other: keep it when the plugin changes, and make a new\n"
           " * one (pimgr new does) for a new plugin. */\n"
           "ZQP_PLUGIN_IDENTITY(\"" + CString(options.vendor) + "\", \"" + CString(name) + "\", \"" + uuid +
           "\", \"0.1.0\")\n"
           "\n"
           "/* Called once at load with the host's two arguments. Returning 0 rejects\n"
           " * the plugin. Settings (PIMGR_GetKeyValue, PIMGR_SetKeyValue) work from here on\n"
           " * and are kept in " + name + ".ini next to the plugin file. */\n"
           "ZQP_EXPORT int zqpInit(PluginDescriptor *self, intptr_t arg1, intptr_t arg2)\n"
           "{\n"
           "    (void)self, (void)arg1, (void)arg2;\n"
           "    return 1;\n"
           "}\n"
           "\n"
           "/* Called once at shutdown, before the settings are written. */\n"
           "ZQP_EXPORT int zqpExit(PluginDescriptor *self)\n"
           "{\n"
           "    (void)self;\n"
           "    return 1;\n"
           "}\n";
}

bool WriteNewFile(const fs::path &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

// A directory that is missing or empty is fine; anything else might be
// someone's work.
bool IsFreeDirectory(const fs::path &directory, std::error_code &error) {
    if (!fs::exists(directory, error)) return !error;
    return fs::is_directory(directory, error) && fs::is_empty(directory, error);
}

// Where the installed package is, for the next steps printed; empty outside an install.
std::string InstalledPrefix() {
    std::string self = ExecutablePath();
    if (self.empty()) return std::string();
    fs::path prefix = (fs::u8path(self).parent_path() / PIMGR_PREFIX_FROM_BIN).lexically_normal();
    if (prefix.filename().empty()) prefix = prefix.parent_path();  // "prefix/" from "bin/.."
    std::error_code error;
    if (!fs::exists(prefix / PIMGR_PACKAGE_FROM_PREFIX / "zqpluginmgrConfig.cmake", error)) return std::string();
    return prefix.u8string();
}

void PrintNextSteps(const std::string &name, const fs::path &directory) {
    std::string prefix = InstalledPrefix();
    if (prefix.empty()) prefix = "<where zqpluginmgr is installed>";
    std::string dir = directory.u8string();
    std::printf("Build it and check it:\n");
    std::printf("  cmake -S %s -B %s/build -DCMAKE_PREFIX_PATH=%s\n", dir.c_str(), dir.c_str(), prefix.c_str());
    std::printf("  cmake --build %s/build\n", dir.c_str());
    std::printf("  pimgr check %s/build/%s.dll\n", dir.c_str(), name.c_str());
}

}  // namespace

int RunNew(const NewOptions &options) {
    if (!IsValidName(options.name)) {
        std::fprintf(stderr,
                     "pimgr new: a plugin name is 1 to 64 letters, digits, '_', '-' or '.', starting with a letter "
                     "or digit: %s\n",
                     options.name.c_str());
        return kExitUsage;
    }
    fs::path directory = fs::u8path(options.directory ? *options.directory : options.name);
    std::error_code error;
    if (!IsFreeDirectory(directory, error)) {
        std::fprintf(stderr, "pimgr new: %s exists and is not an empty directory; nothing written\n",
                     directory.u8string().c_str());
        return kExitRejected;
    }
    fs::create_directories(directory, error);
    std::string uuid = NewUuidText();
    fs::path source = directory / (options.name + ".c");
    if (error || !WriteNewFile(directory / "CMakeLists.txt", CMakeLists(options.name)) ||
        !WriteNewFile(source, Source(options, uuid))) {
        std::fprintf(stderr, "pimgr new: could not write the project into %s\n", directory.u8string().c_str());
        return kExitRejected;
    }
    std::printf("Wrote the plugin project %s into %s (UUID %s).\n", options.name.c_str(),
                directory.u8string().c_str(), uuid.c_str());
    PrintNextSteps(options.name, directory);
    return kExitOk;
}

}  // namespace pimgr
