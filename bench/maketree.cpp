// Makes a tree of N plugin files from one built plugin: every copy gets its
// own UUID text and name, patched byte for byte over the placeholders that
// bench_plugin.c holds. Copies (not links) are distinct files for dlopen.
//
// Layout: m<M>/l<L>/p<i>.dll, 50 files per leaf directory and 10 leaves per
// middle directory, so 5,000 plugins sit three levels deep in 110 folders.
// A finished tree carries a stamp file, and an existing one with the same
// count is reused.
//
//   zqbench_maketree <plugin template> <root> <count>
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

std::string UuidFor(int index) {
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

std::string StampText(int count) { return "plugins " + std::to_string(count) + "\n"; }

bool WriteFile(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <plugin template> <root> <count>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[2];
    const int count = std::atoi(argv[3]);
    const fs::path stamp = root / "tree.stamp";
    if (fs::exists(stamp) && ReadBytes(stamp) == StampText(count)) return 0;

    std::string bytes = ReadBytes(argv[1]);
    std::size_t uuid_at = UniqueOffset(bytes, kUuidPlaceholder);
    std::size_t name_at = UniqueOffset(bytes, kNamePlaceholder);
    if (uuid_at == std::string::npos || name_at == std::string::npos) {
        std::fprintf(stderr, "%s: placeholders missing or not unique\n", argv[1]);
        return 1;
    }
    fs::remove_all(root);
    for (int index = 0; index < count; ++index) {
        fs::path path = PluginPath(root, index);
        fs::create_directories(path.parent_path());
        bytes.replace(uuid_at, kUuidPlaceholder.size(), UuidFor(index));
        bytes.replace(name_at, kNamePlaceholder.size(), NameFor(index));
        if (!WriteFile(path, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return WriteFile(stamp, StampText(count)) ? 0 : 1;
}
