// The identity read from a file without mapping it, on fixtures built by
// every compiler found (identity_fixtures.cmake): each format read on every
// platform through PIMGR_ReadFileIdentity, a loaded plugin compared with what
// its file said, and damaged or cut-short copies read by the reader itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zqplatform/dynlib.h"
#include "zqpluginmgr.h"
#include "zqportable/exportreader.h"
#include "zqportable/fileidentity_reader.h"

namespace {

using zqplatform::IdentityFieldState;

struct Folder {
    const char *name;
    const char *compiler;  // what builds it, for the reason a row is skipped
    const char *format;
    bool with_cxx;  // identity_fixtures.cmake builds the C++ fixture too
};

const Folder kFolders[] = {
    {"elf64", "x86_64-linux-gnu-gcc", "ELF 64-bit x86-64", true},
    {"elf64_relr", "x86_64-linux-gnu-gcc", "ELF 64-bit x86-64", false},
    {"elf64_sysv", "x86_64-linux-gnu-gcc", "ELF 64-bit x86-64", false},
    {"elf32", "i686-linux-gnu-gcc", "ELF 32-bit i386", false},
    {"elf32_relr", "i686-linux-gnu-gcc", "ELF 32-bit i386", false},
    {"aarch64", "aarch64-linux-gnu-gcc", "ELF 64-bit AArch64", false},
    {"pe64", "x86_64-w64-mingw32-gcc", "PE32+ x86-64", true},
    {"pe32", "i686-w64-mingw32-gcc", "PE32 x86", false},
};

// The one format this process maps.
#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
const char *const kOwnFormat = "PE32+ x86-64";
#elif defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
const char *const kOwnFormat = "PE32 x86";
#elif defined(__x86_64__)
const char *const kOwnFormat = "ELF 64-bit x86-64";
#elif defined(__i386__)
const char *const kOwnFormat = "ELF 32-bit i386";
#elif defined(__aarch64__)
const char *const kOwnFormat = "ELF 64-bit AArch64";
#else
const char *const kOwnFormat = "";
#endif

const char *const kNames[] = {"zqpVendor", "zqpIDString", "zqpUUIDString", "zqpVersion", "zqpInit", "zqpExit"};

// A field as a test expects it: nullptr text with known set is a null pointer.
struct Field {
    bool known;
    const char *text;
};

struct Fixture {
    const char *file;
    Field fields[4];
};

const Fixture kFixtures[] = {
    {"sdk_c.dll",
     {{true, "Identity Vendor"},
      {true, "identity.sdk"},
      {true, "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"},
      {true, "2.4.6"}}},
    {"sdk_cxx.dll",
     {{true, "Identity Vendor"},
      {true, "identity.sdk"},
      {true, "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"},
      {true, "2.4.6"}}},
    // Imported string: unknown. Writable array: its text. Set by a
    // constructor, and plain null: both null in the file.
    {"mixed.dll", {{false, nullptr}, {true, "identity.writable"}, {true, nullptr}, {true, nullptr}}},
};

struct Row {
    Folder folder;
    Fixture fixture;
};

void PrintTo(const Folder &folder, std::ostream *out) { *out << folder.name; }
void PrintTo(const Row &row, std::ostream *out) { *out << row.folder.name << "/" << row.fixture.file; }

bool IsCxx(const Fixture &fixture) { return std::strcmp(fixture.file, "sdk_cxx.dll") == 0; }

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Folder &folder : kFolders)
        for (const Fixture &fixture : kFixtures)
            if (folder.with_cxx || !IsCxx(fixture)) rows.push_back({folder, fixture});
    return rows;
}

// The SDK fixtures of this process's own format, which it can map.
std::vector<Row> LoadableRows() {
    std::vector<Row> rows;
    for (const Row &row : Rows())
        if (row.folder.format == std::string(kOwnFormat) && std::strncmp(row.fixture.file, "sdk", 3) == 0)
            rows.push_back(row);
    return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row> &info) {
    std::string name = std::string(info.param.folder.name) + "_" + info.param.fixture.file;
    for (char &letter : name)
        if (letter == '.') letter = '_';
    return name;
}

std::string PathOf(const Folder &folder, const char *file) {
    return std::string(ZQ_IDENTITY_FIXTURE_DIR) + "/" + folder.name + "/" + file;
}

bool Built(const Folder &folder) {
    const std::string found = std::string(",") + ZQ_IDENTITY_FOUND + ",";
    return found.find(std::string(",") + folder.name + ",") != std::string::npos;
}

bool Exists(const std::string &path) { return std::ifstream(path, std::ios::binary).good(); }

std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What PIMGR_ReadFileIdentity handed its callback, copied out of the call.
struct Seen {
    int calls = 0;
    int size = 0;
    std::string path, format;
    bool has_text[4] = {};
    std::string text[4];
    unsigned known = 0, exports = 0;
    int loadable = -1;
};

int Record(const char *path, const PIMGR_FileIdentity *identity, void *user) {
    auto *seen = static_cast<Seen *>(user);
    ++seen->calls;
    seen->size = identity->size;
    seen->path = path;
    seen->format = identity->format != nullptr ? identity->format : "(null)";
    const char *const texts[4] = {identity->vendor, identity->name, identity->uuid, identity->version};
    for (int index = 0; index < 4; ++index) {
        seen->has_text[index] = texts[index] != nullptr;
        if (texts[index] != nullptr) seen->text[index] = texts[index];
    }
    seen->known = identity->known;
    seen->exports = identity->exports;
    seen->loadable = identity->loadable;
    return 1;
}

// The row's file, or a skip: a missing cross compiler leaves its folder out
// of a local build; CI installs every one (tools/lib.sh) and must not skip.
#define SKIP_UNLESS_BUILT(folder, path)                                                                  \
    do {                                                                                                 \
        const bool in_ci = std::getenv("CI") != nullptr;                                                 \
        if (!Built(folder)) {                                                                            \
            if (in_ci) FAIL() << (folder).compiler << " is missing in CI: tools/lib.sh installs it";     \
            GTEST_SKIP() << "no " << (folder).compiler << " when the build was configured";              \
        }                                                                                                \
        if (!Exists(path)) {                                                                             \
            if (in_ci) FAIL() << path << " was not built";                                               \
            GTEST_SKIP() << "no C++ compiler for " << (folder).name << " when the build was configured"; \
        }                                                                                                \
    } while (0)

class IdentityFixture : public ::testing::TestWithParam<Row> {};
class LoadedIdentity : public ::testing::TestWithParam<Row> {};

TEST_P(IdentityFixture, ReadsWhatTheFileFixes) {
    const Row &row = GetParam();
    const std::string path = PathOf(row.folder, row.fixture.file);
    SKIP_UNLESS_BUILT(row.folder, path);
    Seen seen;
    ASSERT_EQ(PIMGR_ReadFileIdentity(path.c_str(), Record, &seen), 1);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.size, static_cast<int>(sizeof(PIMGR_FileIdentity)));
    EXPECT_EQ(seen.path, path);
    EXPECT_EQ(seen.format, row.folder.format);
    EXPECT_EQ(seen.loadable, seen.format == kOwnFormat ? 1 : 0);
    EXPECT_EQ(seen.exports, 0x3fu);
    for (int index = 0; index < 4; ++index) {
        const Field &want = row.fixture.fields[index];
        SCOPED_TRACE(kNames[index]);
        EXPECT_EQ((seen.known >> index) & 1u, want.known ? 1u : 0u);
        EXPECT_EQ(seen.has_text[index], want.text != nullptr);
        if (want.text != nullptr) {
            EXPECT_EQ(seen.text[index], want.text);
        }
    }
}

// The oracle: a file of this process's own format, mapped, shows the strings
// its file was read to hold (the SDK fixtures: no constructor changes them).
TEST_P(LoadedIdentity, ShowsTheStringsReadFromItsFile) {
    const Row &row = GetParam();
    const std::string path = PathOf(row.folder, row.fixture.file);
    SKIP_UNLESS_BUILT(row.folder, path);
    zqplatform::OpenFailure failure;
    void *module = zqplatform::OpenKnownLibrary(path.c_str(), &failure);
    ASSERT_NE(module, nullptr) << failure.reason;
    for (int index = 0; index < 4; ++index) {
        auto variable = static_cast<const char *const *>(zqplatform::FindExport(module, kNames[index]));
        ASSERT_NE(variable, nullptr) << kNames[index];
        ASSERT_NE(*variable, nullptr) << kNames[index];
        EXPECT_STREQ(*variable, row.fixture.fields[index].text);
    }
    zqplatform::CloseLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(EveryCompiler, IdentityFixture, ::testing::ValuesIn(Rows()), RowName);
INSTANTIATE_TEST_SUITE_P(OwnFormat, LoadedIdentity, ::testing::ValuesIn(LoadableRows()), RowName);

TEST(ReadFileIdentity, NoLibraryNoCall) {
    Seen seen;
    const std::string text_file = std::string(ZQ_IDENTITY_FIXTURE_DIR) + "/not_a_library.txt";
    std::ofstream(text_file) << "plain text, long enough to hold a header's worth of bytes and more of them\n";
    EXPECT_EQ(PIMGR_ReadFileIdentity(nullptr, Record, &seen), 0);
    EXPECT_EQ(PIMGR_ReadFileIdentity("", Record, &seen), 0);
    EXPECT_EQ(PIMGR_ReadFileIdentity((text_file + ".missing").c_str(), Record, &seen), 0);
    EXPECT_EQ(PIMGR_ReadFileIdentity(text_file.c_str(), Record, &seen), 0);
    EXPECT_EQ(PIMGR_ReadFileIdentity(ZQ_IDENTITY_FIXTURE_DIR, Record, &seen), 0);
    EXPECT_EQ(seen.calls, 0);
}

// --- Damaged copies, read from memory --------------------------------------

bool ReadBytes(const std::string &bytes, zqplatform::ImageIdentity *identity) {
    const zqplatform::MemorySource source(bytes.data(), bytes.size());
    return zqplatform::ReadImageIdentity(source, kNames, identity);
}

// What a damaged copy may show of a field: nothing, or what the whole file
// shows; never other text.
void ExpectNothingNew(const zqplatform::ImageIdentity &whole, const zqplatform::ImageIdentity &part) {
    EXPECT_EQ(part.exports & ~whole.exports, 0u);
    for (int index = 0; index < zqplatform::kIdentityFieldCount; ++index) {
        const zqplatform::IdentityField &field = part.fields[index];
        if (field.state == IdentityFieldState::kUnknown) continue;
        EXPECT_EQ(field.state, whole.fields[index].state) << kNames[index];
        if (field.state == IdentityFieldState::kText) {
            EXPECT_STREQ(field.text, whole.fields[index].text);
        }
    }
}

class IdentityDamage : public ::testing::TestWithParam<Folder> {
protected:
    void SetUp() override {
        path_ = PathOf(GetParam(), "sdk_c.dll");
        SKIP_UNLESS_BUILT(GetParam(), path_);
        bytes_ = Contents(path_);
        ASSERT_TRUE(ReadBytes(bytes_, &whole_));
        for (const zqplatform::IdentityField &field : whole_.fields) ASSERT_EQ(field.state, IdentityFieldState::kText);
    }
    std::string path_, bytes_;
    zqplatform::ImageIdentity whole_;
};

class ElfDamage : public IdentityDamage {};

// A file cut short anywhere: a field is read whole or not known, never read
// from past the end (the asan preset runs this).
TEST_P(IdentityDamage, CutShortAnywhere) {
    const std::size_t step = std::max<std::size_t>(1, bytes_.size() / 1500);
    for (std::size_t length = 0; length < bytes_.size(); length += step) {
        SCOPED_TRACE(length);
        const std::string part = bytes_.substr(0, length);
        zqplatform::ImageIdentity identity;
        if (ReadBytes(part, &identity)) ExpectNothingNew(whole_, identity);
    }
    // Without the bytes that hold the strings, none of them is known.
    zqplatform::ImageIdentity identity;
    const std::size_t text_at = bytes_.find("Identity Vendor");
    ASSERT_NE(text_at, std::string::npos);
    ASSERT_TRUE(ReadBytes(bytes_.substr(0, text_at + 3), &identity));
    EXPECT_EQ(identity.fields[0].state, IdentityFieldState::kUnknown);
}

// Every byte overwritten in turn, with two values: whatever the reader makes
// of it, it stays in the file and ends each text inside its field.
TEST_P(IdentityDamage, AnyByteOverwritten) {
    const std::size_t step = std::max<std::size_t>(1, bytes_.size() / 3000);
    for (std::size_t at = 0; at < bytes_.size(); at += step) {
        for (char value : {'\0', '\xff'}) {
            std::string damaged = bytes_;
            damaged[at] = value;
            zqplatform::ImageIdentity identity;
            if (!ReadBytes(damaged, &identity)) continue;
            ASSERT_EQ(std::string(identity.format).compare(0, 3, bytes_.compare(0, 2, "MZ") == 0 ? "PE3" : "ELF"), 0);
            for (const zqplatform::IdentityField &field : identity.fields)
                ASSERT_LT(std::strlen(field.text), sizeof field.text) << "at " << at;
        }
    }
}

// The strings' text overwritten in the file: the reader shows the file's
// bytes, not what it expects.
TEST_P(IdentityDamage, ReadsTheTextTheFileHolds) {
    std::string changed = bytes_;
    const std::size_t text_at = changed.find("identity.sdk");
    ASSERT_NE(text_at, std::string::npos);
    changed.replace(text_at, 12, "renamed.text");
    zqplatform::ImageIdentity identity;
    ASSERT_TRUE(ReadBytes(changed, &identity));
    EXPECT_STREQ(identity.fields[1].text, "renamed.text");
    // A terminator removed joins the text to what follows it, up to the
    // next terminator in the file: still the file's bytes.
    changed[text_at + 12] = 'X';
    ASSERT_TRUE(ReadBytes(changed, &identity));
    if (identity.fields[1].state == IdentityFieldState::kText) {
        EXPECT_EQ(std::string(identity.fields[1].text).compare(0, 13, "renamed.textX"), 0);
    }
}

// --- Exact damage: each field unknown for a known reason --------------------

uint64_t Get(const std::string &bytes, uint64_t at, int width) {
    uint64_t value = 0;
    for (int index = width - 1; index >= 0; --index)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
    return value;
}

void Put(std::string &bytes, uint64_t at, uint64_t value, int width) {
    for (int index = 0; index < width; ++index) bytes[at + index] = static_cast<char>(value >> (8 * index));
}

// An ELF file's dynamic entries and segments, enough to patch them.
struct ElfPatch {
    std::string &bytes;
    bool wide = bytes[4] == 2;
    int word = wide ? 8 : 4;

    uint64_t Segment(int index, int field) const {  // field: 0 type, 1 offset, 2 vaddr, 3 filesz
        const uint64_t at = Get(bytes, wide ? 32 : 28, word) + index * (wide ? 56 : 32);
        const int wide_at[] = {0, 8, 16, 32}, narrow_at[] = {0, 4, 8, 16};
        return field == 0 ? Get(bytes, at, 4) : Get(bytes, at + (wide ? wide_at : narrow_at)[field], word);
    }
    int SegmentCount() const { return static_cast<int>(Get(bytes, wide ? 56 : 44, 2)); }
    uint64_t OffsetOf(uint64_t address) const {
        for (int index = 0; index < SegmentCount(); ++index)
            if (Segment(index, 0) == 1 && address >= Segment(index, 2) &&
                address - Segment(index, 2) < Segment(index, 3))
                return Segment(index, 1) + (address - Segment(index, 2));
        return bytes.size();
    }
    // The address of the byte at a file offset, or 0.
    uint64_t AddressOf(uint64_t offset) const {
        for (int index = 0; index < SegmentCount(); ++index)
            if (Segment(index, 0) == 1 && offset >= Segment(index, 1) && offset - Segment(index, 1) < Segment(index, 3))
                return Segment(index, 2) + (offset - Segment(index, 1));
        return 0;
    }
    // The offset of the value of the dynamic entry tagged tag, or 0.
    uint64_t DynamicValueAt(uint64_t tag) const {
        for (int index = 0; index < SegmentCount(); ++index) {
            if (Segment(index, 0) != 2) continue;
            for (uint64_t at = Segment(index, 1); Get(bytes, at, word) != 0; at += 2 * word)
                if (Get(bytes, at, word) == tag) return at + word;
        }
        return 0;
    }
    // Every relocation of type from, in the table tagged table (size tagged
    // size), made of type to; how many.
    int Retype(uint64_t table, uint64_t size, uint64_t entry, uint64_t from, uint64_t to) {
        const uint64_t table_at = DynamicValueAt(table), size_at = DynamicValueAt(size);
        if (table_at == 0 || size_at == 0) return 0;
        const uint64_t first = OffsetOf(Get(bytes, table_at, word)), length = Get(bytes, size_at, word);
        int changed = 0;
        for (uint64_t at = first; at + entry <= first + length; at += entry) {
            const uint64_t info_at = at + word;
            const uint64_t type = wide ? Get(bytes, info_at, 4) : Get(bytes, info_at, 1);
            if (type != from) continue;
            if (wide) Put(bytes, info_at, to, 4);
            else Put(bytes, info_at, to, 1);
            ++changed;
        }
        return changed;
    }
};

struct PePatch {
    std::string &bytes;
    uint64_t optional = Get(bytes, 0x3c, 4) + 24;
    bool wide = Get(bytes, optional, 2) == 0x20b;
    uint64_t DirectoryAt(int index) const { return optional + (wide ? 112 : 96) + index * 8; }
};

// null_allowed: a word the linker left 0 (its relocation carrying the
// value) is a null pointer once nothing relocates it.
void ExpectNoneKnown(const std::string &bytes, bool null_allowed = false) {
    zqplatform::ImageIdentity identity;
    ASSERT_TRUE(ReadBytes(bytes, &identity));
    EXPECT_EQ(identity.exports, 0x3fu);
    for (int index = 0; index < 4; ++index) {
        const IdentityFieldState state = identity.fields[index].state;
        if (null_allowed && state == IdentityFieldState::kNull) continue;
        EXPECT_EQ(state, IdentityFieldState::kUnknown) << kNames[index];
    }
}

bool IsPe(const std::string &bytes) { return bytes.compare(0, 2, "MZ") == 0; }

// The tables that hold the pointers' relative relocations moved past the end
// of the file: the loader could not apply them, and nothing is known.
TEST_P(IdentityDamage, RelocationsOutsideTheFile) {
    std::string damaged = bytes_;
    if (IsPe(damaged)) {
        PePatch pe{damaged};
        Put(damaged, pe.DirectoryAt(5), 0x7fff0000, 4);
    } else {
        ElfPatch elf{damaged};
        int moved = 0;
        for (uint64_t tag : {7, 17, 36})  // RELA, REL, RELR
            if (uint64_t at = elf.DynamicValueAt(tag)) Put(damaged, at, 0x7fff0000, elf.word), ++moved;
        ASSERT_GT(moved, 0);
    }
    ExpectNoneKnown(damaged);
}

// No relocation names the pointers: the words the linker wrote stay as they
// are in an image the loader places anywhere, so none leads to a known string.
TEST_P(IdentityDamage, RelocationsRemoved) {
    std::string damaged = bytes_;
    if (IsPe(damaged)) {
        PePatch pe{damaged};
        Put(damaged, pe.DirectoryAt(5) + 4, 0, 4);
    } else {
        ElfPatch elf{damaged};
        for (uint64_t tag : {8, 18, 35})  // RELASZ, RELSZ, RELRSZ
            if (uint64_t at = elf.DynamicValueAt(tag)) Put(damaged, at, 0, elf.word);
    }
    ExpectNoneKnown(damaged, true);
}

// The pointers' relocations made symbolic (ELF) or of a kind the image's word
// does not take (PE): run-time work, so unknown.
TEST_P(IdentityDamage, RelocationsOfAnotherKind) {
    std::string damaged = bytes_;
    if (IsPe(damaged)) {
        PePatch pe{damaged};
        const uint64_t rva = Get(damaged, pe.DirectoryAt(5), 4), size = Get(damaged, pe.DirectoryAt(5) + 4, 4);
        // The base relocations lie in their own section, whose raw offset
        // the section table gives.
        const uint64_t sections = pe.optional + Get(damaged, pe.optional - 4, 2);
        uint64_t at = 0;
        for (uint64_t index = 0; index < Get(damaged, pe.optional - 18, 2); ++index) {
            const uint64_t section = sections + index * 40;
            if (Get(damaged, section + 12, 4) == rva) at = Get(damaged, section + 20, 4);
        }
        ASSERT_NE(at, 0u);
        for (uint64_t block = at; block < at + size;) {
            const uint64_t block_size = Get(damaged, block + 4, 4);
            ASSERT_GE(block_size, 8u);
            for (uint64_t entry = block + 8; entry < block + block_size; entry += 2)
                if (Get(damaged, entry, 2) >> 12 != 0)
                    damaged[entry + 1] = static_cast<char>((damaged[entry + 1] & 0x0f) | 0x40);
            block += block_size;
        }
    } else {
        ElfPatch elf{damaged};
        if (elf.DynamicValueAt(36) != 0) GTEST_SKIP() << "packed relocations have no kind to change";
        const uint16_t machine = static_cast<uint16_t>(Get(damaged, 18, 2));
        const uint64_t relative = machine == 183 ? 1027 : 8, absolute = machine == 183 ? 257 : 1;
        const int changed = elf.Retype(7, 8, elf.wide ? 24 : 12, relative, absolute) +
                            elf.Retype(17, 18, elf.wide ? 16 : 8, relative, absolute);
        ASSERT_GE(changed, 4);
    }
    ExpectNoneKnown(damaged);
}

// The word of one pointer also named by a relocation against a symbol: the
// loader binds that symbol's address there, so that field alone is unknown.
// The relocation taken is the file's own first symbolic one (the address of
// a C runtime symbol), moved onto the vendor's pointer.
TEST_P(ElfDamage, SymbolRelocationAtOnePointer) {
    std::string damaged = bytes_;
    ElfPatch elf{damaged};
    const uint64_t text = elf.AddressOf(damaged.find("Identity Vendor"));
    ASSERT_NE(text, 0u);
    const uint16_t machine = static_cast<uint16_t>(Get(damaged, 18, 2));
    const uint64_t relative = machine == 183 ? 1027 : 8;
    // The vendor's pointer: the relative relocation whose addend (RELA) or
    // word in place (REL, RELR) is the text's address.
    uint64_t pointer = 0, symbolic_at = 0;
    const bool rela = elf.DynamicValueAt(7) != 0;
    const uint64_t entry = rela ? (elf.wide ? 24 : 12) : (elf.wide ? 16 : 8);
    const uint64_t table_at = elf.DynamicValueAt(rela ? 7 : 17), size_at = elf.DynamicValueAt(rela ? 8 : 18);
    ASSERT_TRUE(table_at != 0 && size_at != 0);
    const uint64_t first = elf.OffsetOf(Get(damaged, table_at, elf.word));
    for (uint64_t at = first; at + entry <= first + Get(damaged, size_at, elf.word); at += entry) {
        const uint64_t info = Get(damaged, at + elf.word, elf.word);
        const uint64_t type = elf.wide ? info & 0xffffffffu : info & 0xffu;
        const uint64_t place = Get(damaged, at, elf.word);
        const uint64_t value =
            rela ? Get(damaged, at + 2 * elf.word, elf.word) : Get(damaged, elf.OffsetOf(place), elf.word);
        if (type == relative && value == text) pointer = place;
        if (type != relative && type != 0 && symbolic_at == 0) symbolic_at = at;
    }
    if (pointer == 0) {  // packed: the word in place holds the address
        for (uint64_t at = 0; at + elf.word <= damaged.size(); at += elf.word)
            if (Get(damaged, at, elf.word) == text && elf.AddressOf(at) != 0) pointer = elf.AddressOf(at);
    }
    ASSERT_NE(pointer, 0u);
    ASSERT_NE(symbolic_at, 0u);
    Put(damaged, symbolic_at, pointer, elf.word);
    zqplatform::ImageIdentity identity;
    ASSERT_TRUE(ReadBytes(damaged, &identity));
    EXPECT_EQ(identity.fields[0].state, IdentityFieldState::kUnknown);
    for (int index = 1; index < 4; ++index) {
        EXPECT_EQ(identity.fields[index].state, IdentityFieldState::kText) << kNames[index];
        EXPECT_STREQ(identity.fields[index].text, whole_.fields[index].text);
    }
}

// Without a symbol hash table the dynamic symbols are walked once: the same
// names and strings are found.
TEST_P(ElfDamage, WithoutHashTablesTheSymbolsAreWalked) {
    std::string changed = bytes_;
    ElfPatch elf{changed};
    int hidden = 0;
    for (uint64_t tag : {uint64_t{4}, uint64_t{0x6ffffef5}}) {  // DT_HASH, DT_GNU_HASH
        if (const uint64_t value_at = elf.DynamicValueAt(tag)) {
            Put(changed, value_at - elf.word, 21, elf.word);  // DT_DEBUG: read by no one here
            ++hidden;
        }
    }
    ASSERT_GT(hidden, 0);
    zqplatform::ImageIdentity identity;
    ASSERT_TRUE(ReadBytes(changed, &identity));
    EXPECT_EQ(identity.exports, 0x3fu);
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(identity.fields[index].state, IdentityFieldState::kText) << kNames[index];
        EXPECT_STREQ(identity.fields[index].text, whole_.fields[index].text);
    }
}

std::vector<Folder> ElfFolders() {
    std::vector<Folder> folders;
    for (const Folder &folder : kFolders)
        if (std::strncmp(folder.format, "ELF", 3) == 0) folders.push_back(folder);
    return folders;
}

std::string FolderName(const ::testing::TestParamInfo<Folder> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryCompiler, IdentityDamage, ::testing::ValuesIn(kFolders), FolderName);
INSTANTIATE_TEST_SUITE_P(EveryElfCompiler, ElfDamage, ::testing::ValuesIn(ElfFolders()), FolderName);

}  // namespace
