// The ELF reader against the system's own libraries: every shared library
// under the system's library directory is read as a plugin candidate that
// defines one of the names asked for (a name it exports, found through its
// section headers), so that every check the reader makes before handing a
// file to the loader runs on it. None may be refused, and none may cost more
// reads than the budget proportional to its size.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zqportable/exportreader.h"

namespace {

using zqplatform::ExportStatus;

constexpr const char *kLibraryDirectory = "/usr/lib/x86_64-linux-gnu";

// pread of an open file, counting the reads.
class CountingFile final : public zqplatform::ByteSource {
public:
    explicit CountingFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (fd_ >= 0 && fstat(fd_, &status) == 0) size_ = static_cast<uint64_t>(status.st_size);
    }
    ~CountingFile() {
        if (fd_ >= 0) close(fd_);
    }
    CountingFile(const CountingFile &) = delete;
    CountingFile &operator=(const CountingFile &) = delete;
    bool Read(uint64_t at, void *into, std::size_t length) const override {
        ++reads;
        if (at > size_ || length > size_ - at) return false;
        return pread(fd_, into, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
    }
    uint64_t Size() const override { return size_; }
    bool Opened() const { return fd_ >= 0; }

    mutable uint64_t reads = 0;

private:
    int fd_;
    uint64_t size_ = 0;
};

template <typename T>
bool ReadAt(const zqplatform::ByteSource &file, uint64_t at, T *value) {
    return file.Read(at, value, sizeof *value);
}

// The name of a defined global function or object in the file's dynamic
// symbol table, through its section headers; "" when none is found.
std::string ExportedName(const zqplatform::ByteSource &file) {
    Elf64_Ehdr header;
    if (!ReadAt(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return "";
    for (unsigned index = 0; index < header.e_shnum; ++index) {
        Elf64_Shdr section, strings;
        if (!ReadAt(file, header.e_shoff + index * sizeof section, &section)) return "";
        if (section.sh_type != SHT_DYNSYM || section.sh_entsize != sizeof(Elf64_Sym)) continue;
        if (!ReadAt(file, header.e_shoff + section.sh_link * sizeof strings, &strings)) return "";
        for (uint64_t symbol_at = 0; symbol_at + sizeof(Elf64_Sym) <= section.sh_size; symbol_at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!ReadAt(file, section.sh_offset + symbol_at, &symbol)) return "";
            const int type = ELF64_ST_TYPE(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) != STB_GLOBAL ||
                (type != STT_FUNC && type != STT_OBJECT))
                continue;
            char name[64] = {};
            const uint64_t at = strings.sh_offset + symbol.st_name;
            if (!file.Read(at, name, std::min<uint64_t>(sizeof name - 1, file.Size() - at))) continue;
            if (std::strlen(name) < sizeof name - 1) return name;
        }
    }
    return "";
}

std::vector<std::string> SystemLibraries() {
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(kLibraryDirectory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        if (it->is_regular_file(error) && !it->is_symlink(error) && path.find(".so") != std::string::npos)
            paths.push_back(path);
    }
    return paths;
}

// Reads per byte of the file, beyond a fixed allowance for the headers.
constexpr uint64_t kFixedReads = 4096;

TEST(ElfSystemLibraries, EveryLibraryPassesTheReaderWithinItsBudget) {
    const std::vector<std::string> paths = SystemLibraries();
    if (paths.empty()) GTEST_SKIP() << "no libraries under " << kLibraryDirectory;
    int read = 0;
    double most_per_byte = 0;
    std::string costliest;
    for (const std::string &path : paths) {
        CountingFile file(path);
        if (!file.Opened()) continue;
        const std::string name = ExportedName(file);
        if (name.empty()) continue;
        file.reads = 0;
        const char *names[] = {name.c_str()};
        const zqplatform::ExportVerdict verdict = zqplatform::ReadElfExports(file, names, 1);
        ++read;
        EXPECT_NE(verdict.status, ExportStatus::kDamaged) << path << ": " << verdict.damage;
        EXPECT_NE(verdict.status, ExportStatus::kTruncated) << path << ": " << verdict.damage;
        EXPECT_NE(verdict.status, ExportStatus::kDefinesNone) << path << " defines " << name;
        EXPECT_LE(file.reads, kFixedReads + file.Size()) << path;
        const double per_byte = static_cast<double>(file.reads) / static_cast<double>(file.Size());
        if (per_byte > most_per_byte) most_per_byte = per_byte, costliest = path;
    }
    EXPECT_GT(read, 0);
    std::printf("%d libraries read; most reads per byte %.4f (%s)\n", read, most_per_byte, costliest.c_str());
}

}  // namespace
