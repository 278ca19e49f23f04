// Makes a tree of N plugin files from one built plugin: every copy gets its
// own UUID text and name, patched byte for byte over the placeholders that
// bench_plugin.c holds. Copies (not links) are distinct files for dlopen.
//
// Layout: m<M>/l<L>/p<i>.dll, 50 files per leaf directory and 10 leaves per
// middle directory, so 5,000 plugins sit three levels deep in 110 folders.
// A finished tree carries a stamp file, and an existing one with the same
// contents is reused.
//
// A mixed tree also holds copies of a real shared library that is not a
// plugin (named lib<j>.dll, in further folders of the same layout): what a
// scan meets when it is pointed at a folder of ordinary libraries.
//
// With ZQBENCH_SAME_UUID=1 in the environment every copy gets the first
// copy's UUID text (names still differ): a tree of duplicates.
//
//   zqbench_maketree <plugin template> <root> <count> [<library> <copies>]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kFilesPerLeaf = 50;
constexpr int kLeavesPerMiddle = 10;
const std::string kUuidPlaceholder = "7a3c5e1f-@@@@-4b2d-9e8f-@@@@@@@@@@@@";
const std::string kNamePlaceholder = "zqbench.plugin.@@@@@@@@";

std::string ReadBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The placeholder's offset, or npos when it is missing or not unique: a
// second copy would leave the plugin with an unpatched twin.
std::size_t UniqueOffset(const std::string &bytes, const std::string &needle) {
    std::size_t at = bytes.find(needle);
    if (at == std::string::npos || bytes.find(needle, at + 1) != std::string::npos) return std::string::npos;
    return at;
}

bool SameUuid() {
    const char *same = std::getenv("ZQBENCH_SAME_UUID");
    return same != nullptr && std::strcmp(same, "1") == 0;
}

std::string UuidFor(int index) {
    if (SameUuid()) index = 0;
    char text[40];
    std::snprintf(text, sizeof text, "7a3c5e1f-%04x-4b2d-9e8f-%012x", static_cast<unsigned>(index >> 16) & 0xffffu,
                  static_cast<unsigned>(index));
    return text;
}

std::string NameFor(int index) {
    char text[32];
    std::snprintf(text, sizeof text, "zqbench.plugin.%08d", index);
    return text;
}

fs::path PluginPath(const fs::path &root, int index) {
    int leaf = index / kFilesPerLeaf;
    return root / ("m" + std::to_string(leaf / kLeavesPerMiddle)) / ("l" + std::to_string(leaf % kLeavesPerMiddle)) /
           ("p" + std::to_string(index) + ".dll");
}

fs::path LibraryPath(const fs::path &root, int count, int copy) {
    return PluginPath(root, count + copy).replace_filename("lib" + std::to_string(copy) + ".dll");
}

std::string StampText(int count, const char *library, int copies) {
    std::string text = "plugins " + std::to_string(count) + (SameUuid() ? " same uuid" : "") + "\n";
    if (copies > 0) text += "library " + std::string(library) + " " + std::to_string(copies) + "\n";
    return text;
}

bool WriteFile(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool WriteAt(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    if (WriteFile(path, bytes)) return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

bool WritePlugins(const fs::path &root, int count, std::string bytes) {
    std::size_t uuid_at = UniqueOffset(bytes, kUuidPlaceholder);
    std::size_t name_at = UniqueOffset(bytes, kNamePlaceholder);
    if (uuid_at == std::string::npos || name_at == std::string::npos) {
        std::fprintf(stderr, "plugin template: placeholders missing or not unique\n");
        return false;
    }
    for (int index = 0; index < count; ++index) {
        bytes.replace(uuid_at, kUuidPlaceholder.size(), UuidFor(index));
        bytes.replace(name_at, kNamePlaceholder.size(), NameFor(index));
        if (!WriteAt(PluginPath(root, index), bytes)) return false;
    }
    return true;
}

bool WriteLibraries(const fs::path &root, int count, const char *library, int copies) {
    if (copies == 0) return true;
    const std::string bytes = ReadBytes(library);
    if (bytes.empty()) {
        std::fprintf(stderr, "%s: cannot read\n", library);
        return false;
    }
    for (int copy = 0; copy < copies; ++copy) {
        if (!WriteAt(LibraryPath(root, count, copy), bytes)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s <plugin template> <root> <count> [<library> <copies>]\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[2];
    const int count = std::atoi(argv[3]);
    const char *library = argc == 6 ? argv[4] : "";
    const int copies = argc == 6 ? std::atoi(argv[5]) : 0;
    const fs::path stamp = root / "tree.stamp";
    const std::string stamp_text = StampText(count, library, copies);
    if (fs::exists(stamp) && ReadBytes(stamp) == stamp_text) return 0;

    fs::remove_all(root);
    if (!WritePlugins(root, count, ReadBytes(argv[1]))) return 1;
    if (!WriteLibraries(root, count, library, copies)) return 1;
    return WriteFile(stamp, stamp_text) ? 0 : 1;
}
