// A plugin's identity read from its file's bytes, without mapping it: the
// four identity variables followed to the strings they point to, as the
// loader would set them, and which of the six plugin names the file exports.
// Reads ELF (32- and 64-bit) and PE (PE32, PE32+) files whatever this
// process's own format, through a ByteSource (exportreader.h). Nothing here
// allocates or throws; work is bounded by the file's size.
#pragma once

#include <cstddef>

#include "zqportable/exportreader.h"

namespace zqplatform {

// The longest identity string kept; a longer one (or one with no terminator
// inside the file's loadable data within this bound) is not known.
constexpr std::size_t kIdentityTextLimit = 1023;

enum class IdentityFieldState {
    kUnknown,  // set by run-time work: a relocation against a symbol, a
               // constructor, a string outside the file's data, damage
    kNull,     // the pointer is null in the file (the plugin may still set it)
    kText,     // text holds the NUL-terminated string the pointer leads to
};

struct IdentityField {
    IdentityFieldState state;
    char text[kIdentityTextLimit + 1];
};

// Field order: vendor, name, UUID, version (the plugin header's order).
constexpr int kIdentityFieldCount = 4;

struct ImageIdentity {
    const char *format;  // static text: "ELF 64-bit x86-64", "PE32+ x86-64", ...
    bool loadable;       // this process's own format and machine
    unsigned exports;    // bit i: the i-th of the six plugin names is exported
    IdentityField fields[kIdentityFieldCount];
};

// names: the six plugin names in the plugin header's order. false when the
// file is not a library of a format this reader knows; *identity is then
// left undefined.
bool ReadImageIdentity(const ByteSource &file, const char *const names[6], ImageIdentity *identity);

}  // namespace zqplatform
