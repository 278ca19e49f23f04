// Text for terminals: escaping what must not reach one raw, and measuring
// what does in columns.
#include <cstdint>

#include "report.h"

namespace pimgr {

namespace {

// The result of one Decode step. Callers test length before using value: on 0 they handle a single
// byte and move on by one, otherwise they advance by length, so each loop makes progress.
struct CodePoint {
    std::uint32_t value = 0;
    std::size_t length = 0;  // 0: the byte at the start is not UTF-8
};

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One UTF-8 sequence at text[at]; overlong forms, surrogates and values
// beyond U+10FFFF count as not UTF-8.
CodePoint Decode(const std::string &text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    // Continuation bytes and the leads 0xC0 and 0xC1, which could only begin overlong forms, give
    // 0 here.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // The size test must precede the loop below, which reads up to text[at + length - 1]; a
    // sequence cut off by the end of the text is refused.
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return {};
    // The shift leaves the payload bits of the lead. For E2 82 AC, length is 3, the mask is 0x0F
    // and value starts at 2; the loop makes it 0x82, then 0x20AC.
    std::uint32_t value = lead & (0x7F >> length);
    for (std::size_t index = 1; index < length; ++index) {
        auto byte = static_cast<unsigned char>(text[at + index]);
        if (!IsContinuation(byte)) return {};
        value = (value << 6) | (byte & 0x3F);
    }
    // Indexed by length. E0 80 80 has a valid shape but yields 0, below 0x800, and is refused as
    // overlong.
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

// "\xNN" for a byte, "\uNNNN" for a character.
std::string Escape(char kind, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = std::string("\\") + kind;
    // Emits the highest digit first: four digits for 'u', two for 'x'. Bits above those are
    // dropped, so value must fit.
    for (int shift = kind == 'u' ? 12 : 4; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

std::string EscapeControl(std::uint32_t value) {
    switch (value) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return value < 0x80 ? Escape('x', value) : Escape('u', value);
    }
}

bool IsControl(std::uint32_t value) { return value < 0x20 || (value >= 0x7F && value <= 0x9F); }

struct Range {
    std::uint32_t first, last;
};

// Both ends of a range are inclusive.
bool InRanges(std::uint32_t value, const Range *ranges, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        if (value >= ranges[index].first && value <= ranges[index].last) return true;
    }
    return false;
}

// The main blocks of combining marks and zero-width characters.
bool IsZeroWidth(std::uint32_t value) {
    static const Range kRanges[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                                    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
    return InRanges(value, kRanges, sizeof kRanges / sizeof kRanges[0]);
}

// East Asian wide and full-width characters, and the emoji planes.
bool IsWide(std::uint32_t value) {
    static const Range kRanges[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},  {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                                    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},  {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                                    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                                    {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    return InRanges(value, kRanges, sizeof kRanges / sizeof kRanges[0]);
}

// Printable ASCII throughout, as most paths and identities are: nothing to escape.
bool IsPlainAscii(const std::string &text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

}  // namespace

void AppendVisible(std::string *shown, const std::string &text) {
    // A shortcut only: the loop below would append the same bytes, one at a time.
    if (IsPlainAscii(text)) {
        shown->append(text);
        return;
    }
    for (std::size_t at = 0; at < text.size();) {
        CodePoint point = Decode(text, at);
        // Skipping just one byte lets decoding recover at once: E2 41 comes out as \xe2 followed
        // by A.
        if (point.length == 0) {
            *shown += Escape('x', static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (IsControl(point.value)) {
            *shown += EscapeControl(point.value);
        } else {
            shown->append(text, at, point.length);
        }
        at += point.length;
    }
}

std::string Visible(const std::string &text) {
    std::string shown;
    // A lower bound, since escapes are longer than what they replace.
    shown.reserve(text.size());
    AppendVisible(&shown, text);
    return shown;
}

bool IsUtf8(const std::string &text) {
    for (std::size_t at = 0; at < text.size();) {
        CodePoint point = Decode(text, at);
        // Control characters pass, as does an empty text.
        if (point.length == 0) return false;
        at += point.length;
    }
    return true;
}

std::string HexBytes(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that byte >> 4 stays within 0 to 15 as an index.
    for (unsigned char byte : text) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

bool FromHexBytes(const std::string &hex, std::string *text) {
    auto value = [](char digit) {
        // Accepts just the lower-case digits that HexBytes writes; "4A" is refused.
        if (digit >= '0' && digit <= '9') return digit - '0';
        if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
        return -1;
    };
    // An even size keeps hex[at + 1] in range below.
    if (hex.size() % 2 != 0) return false;
    // Collected apart, so *text is unchanged on failure.
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        int high = value(hex[at]), low = value(hex[at + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    *text = std::move(bytes);
    return true;
}

std::size_t DisplayWidth(const std::string &text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        CodePoint point = Decode(text, at);
        if (point.length == 0) {
            // An undecodable byte counts as one column, although Visible would write it as four
            // characters.
            ++width;
            ++at;
            continue;
        }
        // "e", U+0301 and U+4E2D add 1, 0 and 2, giving 3.
        if (!IsZeroWidth(point.value)) width += IsWide(point.value) ? 2 : 1;
        at += point.length;
    }
    return width;
}

}  // namespace pimgr
