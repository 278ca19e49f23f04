// pimgr new: writes a plugin project that builds against the installed
// package with zq_add_plugin and passes pimgr check as it stands.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>

#include "commands.h"
#include "report.h"
#include "system.h"

namespace pimgr {

namespace {

namespace fs = std::filesystem;

// A name is the plugin's name, its CMake target and its file name, so it
// keeps to characters that are safe in all three.
bool IsValidName(const std::string &name) {
    // Requiring a letter or digit first refuses "..", ".hidden" and "-x", which a path or a
    // command line would read as something else. The cast to unsigned char is needed because
    // isalnum is undefined for negative char values.
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        // Slashes, spaces, quotes and "$" all fail here. CMakeLists and Source depend on that,
        // since they paste the name unescaped into CMake code, file names and C comments.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// Equal lengths are settled first, so one index is valid in both strings.
bool SameLetters(const std::string &one, const std::string &other) {
    if (one.size() != other.size()) return false;
    for (std::size_t index = 0; index < one.size(); ++index) {
        if (std::tolower(static_cast<unsigned char>(one[index])) !=
            std::tolower(static_cast<unsigned char>(other[index])))
            return false;
    }
    return true;
}

// Target names that CMake or one of its generators keeps for itself (some
// generators ignore case); a project that uses one fails to configure.
bool IsReservedTargetName(const std::string &name) {
    static const char *const kReserved[] = {
        "all",        "clean",          "help",       "install",           "test",
        "package",    "package_source", "edit_cache", "rebuild_cache",     "list_install_components",
        "depend",     "preinstall",     "ALL_BUILD",  "ZERO_CHECK",        "RUN_TESTS",
        "Continuous", "Experimental",   "Nightly",    "NightlyMemoryCheck"};
    for (const char *reserved : kReserved) {
        // Case is ignored in both directions, so "Test" and "all_build" are refused just as "test"
        // and "ALL_BUILD" are.
        if (SameLetters(name, reserved)) return true;
    }
    return false;
}

// A random (version 4) UUID in its text form.
std::string NewUuidText() {
    std::random_device source;
    std::array<std::uint8_t, 16> bytes{};
    for (auto &byte : bytes) byte = static_cast<std::uint8_t>(source() & 0xFF);
    // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xAB
    // turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the variant mark, so the fourth group starts
    // with 8, 9, a or b: 0xFF turns into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

// The text as the body of a C string literal.
std::string CString(const std::string &text) {
    std::string escaped;
    // Reading bytes as unsigned keeps those of 0x80 and above out of the control character branch,
    // so UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char octal[8];
            // An octal escape ends after three digits at most, so padding to three keeps a
            // following digit apart: a newline and then "1" becomes \0121, which C reads as those
            // two characters. The escape and its terminator take five of the eight bytes.
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            escaped += octal;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

// The source named here must be the file WriteProject creates, name + ".c", or the generated
// project will not configure.
std::string CMakeLists(const std::string &name) {
    return "# Builds the plugin " + name +
           ".dll against an installed zqpluginmgr:\n"
           "#     cmake -S . -B build -DCMAKE_PREFIX_PATH=<where zqpluginmgr is installed>\n"
           "#     cmake --build build\n"
           "#     pimgr check build/" +
           name +
           ".dll\n"
           "cmake_minimum_required(VERSION 3.22)\n"
           "project(" +
           name +
           " LANGUAGES C)\n"
           "\n"
           "find_package(zqpluginmgr CONFIG REQUIRED)\n"
           "\n"
           "# A plugin file: " +
           name +
           ".dll on every platform, only the plugin symbols exported.\n"
           "zq_add_plugin(" +
           name + " SOURCES " + name + ".c)\n";
}

std::string Source(const NewOptions &options, const std::string &uuid) {
    const std::string &name = options.name;
    return "/* " + name +
           ": a plugin for hosts of zqpluginmgr. */\n"
           "#include <zqplugin.h>\n"
           "\n"
           "/* Vendor, name, UUID text and version. The UUID text tells this plugin\n"
           " * apart from every other: keep it when the plugin changes, and make a new\n"
           " * one (pimgr new does) for a new plugin. */\n"
           "ZQP_PLUGIN_IDENTITY(\"" +
           CString(options.vendor) + "\", \"" + CString(name) + "\", \"" + uuid +
           "\", \"0.1.0\")\n"
           "\n"
           "/* Called once at load with the host's two arguments. Returning 0 rejects\n"
           " * the plugin. Settings (PIMGR_GetKeyValue, PIMGR_SetKeyValue) work from here on\n"
           " * and are kept in " +
           name +
           ".ini next to the plugin file. */\n"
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

// The directory is made (or an empty one of the user's taken) and opened
// once, and each file created in it exclusively, so a name planted meanwhile
// (a link to someone's file, say) is refused, never written through.
int WriteProject(const fs::path &directory, const NewOptions &options, const std::string &uuid) {
    std::string shown = Visible(directory.u8string());
    NewFileDirectory project(directory.u8string());
    // Refusal is tested before general failure because the two end differently: an unsuitable
    // directory is a usage error, while one that could not be created returns kExitRejected.
    if (project.refused()) {
        std::fprintf(stderr,
                     "pimgr new: %s: %s; pimgr new writes only into a directory it makes, or an empty one that is "
                     "no link, is yours and nobody else can write to; nothing written\n",
                     shown.c_str(), Visible(project.reason()).c_str());
        return kExitUsage;
    }
    if (!project.ok()) {
        std::fprintf(stderr, "pimgr new: could not create %s: %s\n", shown.c_str(), Visible(project.reason()).c_str());
        return kExitRejected;
    }
    const std::pair<std::string, std::string> files[] = {{"CMakeLists.txt", CMakeLists(options.name)},
                                                         {options.name + ".c", Source(options, uuid)}};
    for (const auto &[name, text] : files) {
        // The first file that cannot be added ends the work, so the source is not tried once
        // CMakeLists.txt has failed.
        if (!project.AddFile(name, text)) {
            std::fprintf(stderr, "pimgr new: could not write the project into %s: %s\n", shown.c_str(),
                         Visible(name + ": " + project.reason()).c_str());
            return kExitRejected;
        }
    }
    return kExitOk;
}

// "DIR/" names DIR, which pimgr makes itself: its parent is the one to look for.
std::string WithoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && IsPathSeparator(text.back())) text.pop_back();
    // "demo//" comes out as "demo". The loop keeps at least one character, so a lone "/" still
    // names the root.
    return text;
}

// Where the installed package is, for the next steps printed; empty outside an install.
std::string InstalledPrefix() {
    std::string self = ExecutablePath();
    if (self.empty()) return std::string();
    // The prefix is worked out from the running executable: its file name is dropped and the
    // relative step from the bin directory applied. lexically_normal then folds ".." as text,
    // without consulting the disk.
    fs::path prefix = (fs::u8path(self).parent_path() / PIMGR_PREFIX_FROM_BIN).lexically_normal();
    if (prefix.filename().empty()) prefix = prefix.parent_path();  // "prefix/" from "bin/.."
    std::error_code error;
    // The package's config file is the proof of an install. With the error_code overload a failed
    // lookup does not throw; it counts as not installed, and the caller prints a placeholder.
    if (!fs::exists(prefix / PIMGR_PACKAGE_FROM_PREFIX / "zqpluginmgrConfig.cmake", error)) return std::string();
    return prefix.u8string();
}

void PrintNextSteps(const std::string &name, const fs::path &directory) {
    std::string prefix = InstalledPrefix();
    std::string dir = directory.u8string();
    // The placeholder skips ShellWord because the reader is meant to replace it; a real prefix is
    // quoted as one word of the command.
    std::string prefix_word = prefix.empty() ? "<where zqpluginmgr is installed>" : Visible(ShellWord(prefix));
    std::string source = Visible(ShellWord(dir)), build = Visible(ShellWord(dir + "/build"));
    std::printf("Build it and check it:\n");
    std::printf("  cmake -S %s -B %s -DCMAKE_PREFIX_PATH=%s\n", source.c_str(), build.c_str(), prefix_word.c_str());
    std::printf("  cmake --build %s\n", build.c_str());
    std::printf("  pimgr check %s\n", Visible(ShellWord(dir + "/build/" + name + ".dll")).c_str());
}

int RefuseName(const std::string &name, const char *why) {
    std::fprintf(stderr, "pimgr new: %s: %s\n", Visible(name).c_str(), why);
    return kExitUsage;
}

}  // namespace

// Both name checks come before any file system call, so a refused name leaves nothing behind.
int RunNew(const NewOptions &options) {
    if (!IsValidName(options.name)) {
        return RefuseName(options.name,
                          "a plugin name is 1 to 64 letters, digits, '_', '-' or '.', starting with a letter or digit");
    }
    if (IsReservedTargetName(options.name)) {
        return RefuseName(options.name, "CMake keeps this name for a target of its own; choose another");
    }
    // Without a directory option the project goes into one named after the plugin, below the
    // current directory. Trailing separators must go first: the parent of "a/b/" is "a/b", so the
    // step below would create the project directory itself.
    fs::path directory = fs::u8path(WithoutTrailingSeparators(options.directory ? *options.directory : options.name));
    std::string shown = Visible(directory.u8string());
    std::error_code error;
    fs::path parent = directory.parent_path();
    // Only the parents are made here; the last component is left to WriteProject. A bare "demo"
    // has an empty parent and skips this. create_directories sets error afresh, so whatever
    // is_directory left there for a missing parent does not count as a failure.
    if (!parent.empty() && !fs::is_directory(parent, error)) fs::create_directories(parent, error);
    if (error) {
        std::fprintf(stderr, "pimgr new: could not create %s: %s\n", Visible(parent.u8string()).c_str(),
                     error.message().c_str());
        return kExitRejected;
    }
    std::string uuid = NewUuidText();
    int status = WriteProject(directory, options, uuid);
    // WriteProject has already printed its reason, so its status is passed on without another
    // message.
    if (status != kExitOk) return status;
    // The name is printed as it is, since IsValidName lets no control characters through; the path
    // may hold some, so its visible form is used.
    std::printf("Wrote the plugin project %s into %s (UUID %s).\n", options.name.c_str(), shown.c_str(), uuid.c_str());
    PrintNextSteps(options.name, directory);
    return kExitOk;
}

}  // namespace pimgr
