// The UUID-text check that decides whether a plugin's zqpUUIDString is well
// formed, against a reference written another way: a regular expression for
// groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by '-', nothing
// before or after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "binding.h"
#include "zqplatform/uuidtext.h"

namespace {

bool ReferenceIsUuidText(const char *text) {
    static const std::regex uuid("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}");
    return std::regex_match(std::string(text), uuid);
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text ends at its first NUL, in a block of exactly its own size, so
    // that a read past the terminator is caught.
    size_t length = strnlen(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), data, length);
    text[length] = '\0';

    bool expected = ReferenceIsUuidText(text.get());
    Check(IsValidUUIDText(text.get()) == (expected ? 1 : 0));
    Check((zqplatform::UuidFromString(text.get()) == 0) == expected);
    return 0;
}
