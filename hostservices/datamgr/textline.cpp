/*
 * Splits a settings line into kind, name and value, and writes values so that they read back the
 * same. ParseLine trims the line and settles blanks, comments and headers before ParseKeyLine sees
 * the rest; ValueOf then drops the quotes. The IsHoldable checks refuse what quoting cannot
 * rescue, so they belong before any write. Comparing and hashing fold case alike, so equal names
 * hash equally.
 */
#include "textline.h"

#include "zqportable/asciicase.h"

namespace zqdatamgr {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Unsigned, so a byte above 127 does not sign-extend when mixed into the 64-bit hash.
unsigned char LowerAscii(char c) { return static_cast<unsigned char>(zqplatform::AsciiLower(c)); }

ParsedLine ParseKeyLine(std::string_view trimmed) {
    ParsedLine line;
    // The first '=' splits the line: a=b=c is key a with value b=c.
    std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) return line;  // kOther
    line.name = TrimBlanks(trimmed.substr(0, equals));
    if (line.name.empty()) return line;  // kOther: a key cannot be empty
    line.kind = LineKind::kKey;
    line.raw_value = TrimBlanks(trimmed.substr(equals + 1));
    // The size check keeps a lone quote, both front and back at once, from counting as a pair.
    line.quoted = line.raw_value.size() >= 2 && line.raw_value.front() == '"' && line.raw_value.back() == '"';
    return line;
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

ParsedLine ParseLine(std::string_view text) {
    std::string_view trimmed = TrimBlanks(text);
    ParsedLine line;
    if (trimmed.empty()) {
        line.kind = LineKind::kBlank;
    } else if (trimmed[0] == ';' || trimmed[0] == '#') {
        line.kind = LineKind::kComment;
    } else if (std::size_t close = trimmed.rfind(']'); trimmed[0] == '[' && close != std::string_view::npos) {
        // The name runs to the last ']', as the platform's own reader has it;
        // text after it ("[name] ; note") is kept in the line but means nothing.
        line.kind = LineKind::kSection;
        // For [a]b] close is 4, so three characters from index 1 give the name a]b.
        line.name = TrimBlanks(trimmed.substr(1, close - 1));
    } else {
        line = ParseKeyLine(trimmed);
    }
    return line;
}

std::string_view ValueOf(const ParsedLine &line) {
    return line.quoted ? line.raw_value.substr(1, line.raw_value.size() - 2) : line.raw_value;
}

bool IsHoldableSection(std::string_view name) {
    return !HasLineBreak(name) && name.find(']') == std::string_view::npos;
}

bool IsHoldableKey(std::string_view key) {
    if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos) return false;
    // A leading '[' is refused even without a ']', because one in the value would turn the whole
    // line into a header.
    return key[0] != ';' && key[0] != '#' && key[0] != '[';
}

bool IsHoldableValue(std::string_view value) { return !HasLineBreak(value); }

void AppendEncodedValue(std::string *out, std::string_view value) {
    // The value "a", quotes included, is written ""a"" and loses only the outer pair on reading.
    bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                    (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
    if (quote) out->push_back('"');
    out->append(value);
    if (quote) out->push_back('"');
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

uint64_t HashIgnoringCase(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (char c : text) hash = (hash ^ LowerAscii(c)) * 0x100000001b3ull;
    // FNV's low bits are weak; the index masks them, so mix the high ones in.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

std::string_view LineEndText(LineEnd end) {
    switch (end) {
    case LineEnd::kLF: return "\n";
    case LineEnd::kCRLF: return "\r\n";
    case LineEnd::kCR: return "\r";
    case LineEnd::kNone: break;
    }
    return "";
}

}  // namespace zqdatamgr
