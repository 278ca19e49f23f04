// What the ELF and PE identity readers share: little-endian fields read at
// the format's own offsets whatever the process's byte order and word size,
// the identity's fields as they are settled, and which format and machine
// this process itself loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zqportable/fileidentity_reader.h"

namespace zqplatform {
namespace identity {

// The formats a process of this build maps; a file of any other is read but
// not loadable.
enum class Machine { kOther, kX86, kX64, kArm64 };
#if defined(__x86_64__) || defined(_M_X64)
constexpr Machine kOwnMachine = Machine::kX64;
#elif defined(__i386__) || defined(_M_IX86)
constexpr Machine kOwnMachine = Machine::kX86;
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr Machine kOwnMachine = Machine::kArm64;
#else
constexpr Machine kOwnMachine = Machine::kOther;
#endif
#if defined(_WIN32)
constexpr bool kOwnFormatIsPe = true;
#else
constexpr bool kOwnFormatIsPe = false;
#endif

// An unsigned little-endian number of kBytes bytes from raw: with the count
// fixed, the compiler makes it one load where the byte order allows.
template <int kBytes>
inline uint64_t LittleOf(const unsigned char *raw) {
    uint64_t value = 0;
    for (int index = kBytes - 1; index >= 0; --index) value = (value << 8) | raw[index];
    return value;
}

// An unsigned little-endian number of bytes (1 to 8) from raw. The readers
// call it for every field of every table entry, mostly with a width known
// only at run time (the file's class).
inline uint64_t Little(const unsigned char *raw, int bytes) {
    switch (bytes) {
    case 8: return LittleOf<8>(raw);
    case 4: return LittleOf<4>(raw);
    case 2: return LittleOf<2>(raw);
    default: break;
    }
    uint64_t value = 0;
    for (int index = bytes - 1; index >= 0; --index) value = (value << 8) | raw[index];
    return value;
}

// Reads a little-endian number of bytes (1 to 8) at at; false past the end.
inline bool ReadLittle(const ByteSource &file, uint64_t at, int bytes, uint64_t *value) {
    unsigned char raw[8];
    if (!file.Read(at, raw, static_cast<std::size_t>(bytes))) return false;
    *value = Little(raw, bytes);
    return true;
}

// Every field starts unknown: only what the file fixes is settled.
inline void Clear(ImageIdentity *identity, const char *format, bool loadable) {
    identity->format = format;
    identity->loadable = loadable;
    identity->exports = 0;
    for (IdentityField &field : identity->fields) {
        field.state = IdentityFieldState::kUnknown;
        field.text[0] = '\0';
    }
}

// The NUL-terminated text at offset, where room bytes of loadable data lie
// in the file from offset on: kText when its terminator lies within both
// room and kIdentityTextLimit, else kUnknown.
inline void ReadText(const ByteSource &file, uint64_t offset, uint64_t room, IdentityField *field) {
    field->state = IdentityFieldState::kUnknown;
    const std::size_t wanted = static_cast<std::size_t>(room < sizeof field->text ? room : sizeof field->text);
    if (wanted == 0 || offset > file.Size() || wanted > file.Size() - offset) return;
    if (!file.Read(offset, field->text, wanted)) return;
    if (std::memchr(field->text, '\0', wanted) == nullptr) {
        field->text[0] = '\0';
        return;
    }
    field->state = IdentityFieldState::kText;
}

// The four pointers' places in the image and what is found of them.
struct Pointers {
    uint64_t address[kIdentityFieldCount] = {};
    bool defined[kIdentityFieldCount] = {};
    // A relocation settles the value, or makes it unknown.
    bool relocated[kIdentityFieldCount] = {};
    bool unknown[kIdentityFieldCount] = {};
    uint64_t value[kIdentityFieldCount] = {};

    // The field whose pointer lies at address, or -1.
    int At(uint64_t place) const {
        for (int index = 0; index < kIdentityFieldCount; ++index)
            if (defined[index] && address[index] == place) return index;
        return -1;
    }
    // The field whose pointer of width bytes overlaps [place, place + length)
    // without starting at place, or -1: a relocation that would change part of it.
    int Overlapping(uint64_t place, uint64_t length, uint64_t width) const {
        for (int index = 0; index < kIdentityFieldCount; ++index) {
            if (!defined[index] || address[index] == place) continue;
            if (place < address[index] + width && address[index] < place + length) return index;
        }
        return -1;
    }
    // A second relocation of the same word: its value is not the static one.
    void Relocate(int index, uint64_t settled) {
        if (relocated[index]) unknown[index] = true;
        relocated[index] = true;
        value[index] = settled;
    }
};

}  // namespace identity

// The two readers: false when the file is not of their format (or of a
// machine they do not know); then *identity is untouched.
bool ReadElfIdentity(const ByteSource &file, const char *const names[6], ImageIdentity *identity);
bool ReadPeIdentity(const ByteSource &file, const char *const names[6], ImageIdentity *identity);

}  // namespace zqplatform
