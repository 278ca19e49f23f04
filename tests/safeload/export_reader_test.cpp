// The export reader on its own, over bytes in memory: the PE reader's table
// of damaged directories (the same on every platform, and so under Wine as
// well), and the ELF reader on the built fixtures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pe_image.h"
#include "zqportable/exportreader.h"
#include "zqportable/pluginsymbols.h"
#include "zqtest.h"

namespace {

using zqplatform::ExportStatus;

using zqplatform::kPluginSymbols;

// One row of the table: change damages a sound image in place, and status and damage are what the
// reader must then report.
struct PeCase {
    const char *label;
    std::function<void(std::string &)> change;
    ExportStatus status;
    const char *damage;  // "" for none
};

// GoogleTest finds this overload through the argument's namespace and prints the label in place of
// the struct's raw bytes.
void PrintTo(const PeCase &entry, std::ostream *out) { *out << entry.label; }

using pe_image::PutAt;

// Each row states only its difference from the sound image, so rows do not depend on each other's
// order. PutAt takes its position as an image address, the same kind of number the tables store:
// NameNotEnded uses 0x11FC both as a stored name pointer and as the place to write.
std::vector<PeCase> PeCases() {
    using namespace pe_image;
    // These texts are compared word for word with the reader's damage message, so a change of
    // wording there has to be made here too.
    const char *kDirectoryDamage = "damaged export directory", *kName = "export name outside the file";
    return {
        {"Sound", [](std::string &) {}, ExportStatus::kDefinesSome, ""},
        {"NoExportDirectory", [](std::string &b) { Put(b, kOptional + 112, 0, 4); }, ExportStatus::kDefinesNone, ""},
        // Exports by ordinal only: no names, and both name-table addresses 0.
        {"OrdinalsOnly",
         [](std::string &b) {
             // In the PE export directory, offset 24 holds the number of names, 32 the address of
             // the name table and 36 that of the ordinal table.
             PutAt(b, kDirectory + 24, 0, 4);
             PutAt(b, kDirectory + 32, 0, 4);
             PutAt(b, kDirectory + 36, 0, 4);
         },
         ExportStatus::kDefinesNone, ""},
        {"PluginNamesForwarded",
         [](std::string &b) {
             // In the PE format an address-table entry that points back into the export directory
             // is a forwarder: the name is listed, but its code lives in another library. Such
             // names must not count as defined here.
             PutAt(b, kFunctions, kForwarder, 4);
             PutAt(b, kFunctions + 4, kForwarder, 4);
         },
         ExportStatus::kDefinesNone, ""},
        {"PluginNamesWithoutAddress",
         [](std::string &b) {
             // A zero entry in the address table means nothing is exported there, so a listed name
             // alone is not enough to count as defined.
             PutAt(b, kFunctions, 0, 4);
             PutAt(b, kFunctions + 4, 0, 4);
         },
         ExportStatus::kDefinesNone, ""},
        {"OtherPointerSize", [](std::string &b) { Put(b, kOptional, 0x10B, 2); }, ExportStatus::kOtherFormat, ""},
        {"SectionCountPastTheFile", [](std::string &b) { Put(b, 0x46, 0xffff, 2); }, ExportStatus::kDamaged,
         "damaged section table"},
        {"DirectoryOutsideTheSections", [](std::string &b) { Put(b, kOptional + 112, 0x5000, 4); },
         ExportStatus::kDamaged, kDirectoryDamage},
        {"NameCountPastTheFile", [](std::string &b) { PutAt(b, kDirectory + 24, 0x40000000, 4); },
         ExportStatus::kDamaged, kDirectoryDamage},
        {"FunctionCountPastTheFile", [](std::string &b) { PutAt(b, kDirectory + 20, 0x40000000, 4); },
         ExportStatus::kDamaged, kDirectoryDamage},
        {"NameTableOutsideTheSections", [](std::string &b) { PutAt(b, kDirectory + 32, 0x9000, 4); },
         ExportStatus::kDamaged, kDirectoryDamage},
        {"NamePointerPastTheFile", [](std::string &b) { PutAt(b, kNames + 4, 0x7fff0000, 4); }, ExportStatus::kDamaged,
         kName},
        // The last name runs to its section's end: only the whole check, made
        // for a file that goes to the loader, reads that far.
        {"NameNotEnded",
         [](std::string &b) {
             // Table entries are 4 bytes wide, so kNames + 8 is the third name pointer. The four
             // 'z' bytes fill 0x11FC to 0x11FF, right up to the section's end at 0x1200, which
             // leaves no room for a terminating zero.
             PutAt(b, kNames + 8, 0x11FC, 4);
             PutAt(b, 0x11FC, 0x7a7a7a7a, 4);
         },
         ExportStatus::kDamaged, kName},
        {"OrdinalPastTheFunctions", [](std::string &b) { PutAt(b, kOrdinals + 2, 7, 2); }, ExportStatus::kDamaged,
         "export ordinal outside the address table"},
        {"ForwarderNotEnded",
         [](std::string &b) {
             // Overwrites everything from the forwarder's text to the directory's last byte, so no
             // terminating zero is left inside the directory. The address table itself stays as
             // built.
             for (uint32_t at = kForwarder; at < kDirectory + kDirectorySize; ++at) PutAt(b, at, 'x', 1);
         },
         ExportStatus::kDamaged, "forwarder outside the export directory"},
        {"CutShort", [](std::string &b) { b.resize(0x260); }, ExportStatus::kDamaged, kDirectoryDamage},
    };
}

// Carries only the parameter type; there is no state shared between cases.
class PeReader : public ::testing::TestWithParam<PeCase> {};

// Starts each case from a newly built image, so one row's damage cannot reach another, then checks
// both the status and the stated reason.
TEST_P(PeReader, ReadsTheDirectoryAsTheLoaderWouldAndRefusesDamage) {
    std::string bytes = pe_image::Build();
    // Must come before the source is made, because a change may resize the string (CutShort cuts
    // it to 0x260 bytes) and the source is given the pointer and length of that moment.
    GetParam().change(bytes);
    zqplatform::MemorySource source(bytes.data(), bytes.size());
    zqplatform::ExportVerdict verdict =
        zqplatform::ReadPeExports(source, kPluginSymbols, zqplatform::kPluginSymbolCount);
    EXPECT_EQ(verdict.status, GetParam().status);
    // A verdict without damage may hold a null pointer, which std::string cannot be built from; it
    // is mapped to "" to match the table. Building strings also compares the text, not the
    // addresses.
    EXPECT_EQ(std::string(verdict.damage != nullptr ? verdict.damage : ""), GetParam().damage);
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Images, PeReader, ::testing::ValuesIn(PeCases()),
                         [](const auto &info) { return std::string(info.param.label); });

// Either reader leaves a file of the other's kind alone.
TEST(ExportReader, EachReaderLeavesTheOtherFormatToTheLoader) {
    const std::string pe = pe_image::Build();
    zqplatform::MemorySource pe_source(pe.data(), pe.size());
    EXPECT_EQ(zqplatform::ReadElfExports(pe_source, kPluginSymbols, zqplatform::kPluginSymbolCount).status,
              ExportStatus::kOtherFormat);
    // Four magic bytes and 60 zeros make 64 bytes, the size of a 64-bit ELF header. The octal
    // escape ends after three digits, whereas a hexadecimal one would take in the E that follows.
    const std::string elf = "\177ELF" + std::string(60, '\0');
    zqplatform::MemorySource elf_source(elf.data(), elf.size());
    EXPECT_EQ(zqplatform::ReadPeExports(elf_source, kPluginSymbols, zqplatform::kPluginSymbolCount).status,
              ExportStatus::kOtherFormat);
}

#ifndef _WIN32
// The ELF reader over the built fixtures' bytes, without a loader.
TEST(ExportReader, ElfReaderTellsPluginsFromOtherLibraries) {
    // Pairs each fixture with its expected status; a file reported as damaged or of another format
    // fails in either group.
    const std::pair<const char *, ExportStatus> files[] = {
        {"alpha", ExportStatus::kDefinesSome},        {"alpha_stripped", ExportStatus::kDefinesSome},
        {"versioned", ExportStatus::kDefinesSome},    {"alpha_sysv", ExportStatus::kDefinesSome},
        {"not_a_plugin", ExportStatus::kDefinesNone}, {"not_a_plugin_sysv", ExportStatus::kDefinesNone},
        {"bulky_plugin", ExportStatus::kDefinesSome}, {"bulky_non_plugin", ExportStatus::kDefinesNone},
    };
    // EXPECT_EQ does not leave the loop, so one wrong fixture does not hide the results of those
    // after it.
    for (const auto &[name, status] : files) {
        const std::string bytes = zqtest::ReadFile(zqtest::FixturePath(name));
        zqplatform::MemorySource source(bytes.data(), bytes.size());
        zqplatform::ExportVerdict verdict =
            zqplatform::ReadElfExports(source, kPluginSymbols, zqplatform::kPluginSymbolCount);
        // The name tells which fixture failed, and the reader's reason is added only when there is
        // one, since damage may be null.
        EXPECT_EQ(verdict.status, status) << name << ": " << (verdict.damage != nullptr ? verdict.damage : "");
    }
}
#endif

}  // namespace
