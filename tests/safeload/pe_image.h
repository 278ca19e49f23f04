// A small PE32+ image with an export directory, built byte by byte so that
// the PE export reader can be tested (and fuzzed from a seed) on any
// platform. One section at RVA 0x1000 holds the directory, its arrays, the
// names and a forwarder string:
//   names (sorted): "forwarded" -> function 2 (a forwarder), "zqpExit" -> 1,
//   "zqpInit" -> 0.
#pragma once

#include <cstdint>
#include <string>

namespace pe_image {

constexpr uint32_t kSectionRva = 0x1000, kSectionRaw = 0x200, kSectionSize = 0x200;
constexpr uint32_t kDirectory = 0x1000, kDirectorySize = 0x100;
constexpr uint32_t kFunctions = 0x1040, kNames = 0x1050, kOrdinals = 0x1060;
constexpr uint32_t kForwarder = 0x10C0;
constexpr uint64_t kOptional = 0x58, kSections = kOptional + 0xF0;

inline void Put(std::string &bytes, uint64_t at, uint32_t value, int width) {
    for (int index = 0; index < width; ++index) bytes[at + index] = static_cast<char>((value >> (8 * index)) & 0xff);
}
inline uint64_t FileOffset(uint32_t rva) { return rva - kSectionRva + kSectionRaw; }
inline void PutAt(std::string &bytes, uint32_t rva, uint32_t value, int width) {
    Put(bytes, FileOffset(rva), value, width);
}
inline void PutText(std::string &bytes, uint32_t rva, const std::string &text) {
    bytes.replace(FileOffset(rva), text.size() + 1, text.c_str(), text.size() + 1);
}

inline std::string Build() {
    std::string bytes(kSectionRaw + kSectionSize, '\0');
    bytes[0] = 'M', bytes[1] = 'Z';
    Put(bytes, 0x3c, 0x40, 4);
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    Put(bytes, 0x44, 0x8664, 2);         // machine: x86-64
    Put(bytes, 0x46, 1, 2);              // one section
    Put(bytes, 0x54, 0xF0, 2);           // optional header size
    Put(bytes, 0x56, 0x2022, 2);         // executable image, large addresses, DLL
    Put(bytes, kOptional, 0x20B, 2);     // PE32+
    Put(bytes, kOptional + 108, 16, 4);  // directory count
    Put(bytes, kOptional + 112, kDirectory, 4);
    Put(bytes, kOptional + 116, kDirectorySize, 4);
    bytes.replace(kSections, 6, ".edata");
    Put(bytes, kSections + 8, kSectionSize, 4);
    Put(bytes, kSections + 12, kSectionRva, 4);
    Put(bytes, kSections + 16, kSectionSize, 4);
    Put(bytes, kSections + 20, kSectionRaw, 4);
    PutAt(bytes, kDirectory + 20, 3, 4);  // functions
    PutAt(bytes, kDirectory + 24, 3, 4);  // names
    PutAt(bytes, kDirectory + 28, kFunctions, 4);
    PutAt(bytes, kDirectory + 32, kNames, 4);
    PutAt(bytes, kDirectory + 36, kOrdinals, 4);
    const uint32_t functions[] = {0x2000, 0x2010, kForwarder};
    const uint32_t names[] = {0x1080, 0x1090, 0x10A0};
    const uint16_t ordinals[] = {2, 1, 0};
    for (int index = 0; index < 3; ++index) {
        PutAt(bytes, kFunctions + 4 * index, functions[index], 4);
        PutAt(bytes, kNames + 4 * index, names[index], 4);
        PutAt(bytes, kOrdinals + 2 * index, ordinals[index], 2);
    }
    PutText(bytes, 0x1080, "forwarded");
    PutText(bytes, 0x1090, "zqpExit");
    PutText(bytes, 0x10A0, "zqpInit");
    PutText(bytes, kForwarder, "other.target");
    return bytes;
}

}  // namespace pe_image
