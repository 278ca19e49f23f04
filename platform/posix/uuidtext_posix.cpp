// UUID text check: the standard 8-4-4-4-12 form, nothing before or after.
#include <cstring>

#include "zqplatform/uuidtext.h"

namespace {

constexpr std::size_t kUuidTextLength = 36;

bool IsHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Returns 0 for a well-formed UUID and 1 for anything else, null included.
int zqplatform::UuidFromString(const char *text) {
    // The limit of 37 lets a 36-character prefix of longer text be told apart, without scanning
    // further than that.
    if (text == nullptr || strnlen(text, kUuidTextLength + 1) != kUuidTextLength) return 1;
    for (std::size_t index = 0; index < kUuidTextLength; ++index) {
        bool ok = IsHyphenPosition(index) ? text[index] == '-' : IsHexDigit(text[index]);
        if (!ok) return 1;
    }
    return 0;
}
