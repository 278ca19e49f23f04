// The grammar of one settings-file line, and the rules that keep every stored
// name and value readable again exactly as it was stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zqdatamgr {

enum class LineKind : uint8_t { kBlank, kComment, kSection, kKey, kOther };

// How a line ended in the file. kNone: the last line of a file that does not
// end with a line break.
enum class LineEnd : uint8_t { kNone, kLF, kCRLF, kCR };

struct ParsedLine {
    LineKind kind = LineKind::kOther;
    std::string_view name;       // section name or key, blanks trimmed
    std::string_view raw_value;  // key lines: the value as written, quotes included
    bool quoted = false;         // raw_value is surrounded by double quotes
};

// Every view in the result points into text.
ParsedLine ParseLine(std::string_view text);
// The value a key line stands for: raw_value without its quotes.
std::string_view ValueOf(const ParsedLine &line);

// Without the spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// Whether a trimmed name or a value can be written so that it reads back
// unchanged: no line break anywhere, no ']' in a section name, no '=' in a
// key, and no key that would read as a comment or a section header (a line
// that begins with '[' and holds a ']' anywhere is a header).
bool IsHoldableSection(std::string_view name);
bool IsHoldableKey(std::string_view key);
bool IsHoldableValue(std::string_view value);

// Appends value as it must be written: in double quotes when it has blanks at
// either end or is itself surrounded by double quotes, since reading trims
// the former and unquotes the latter.
void AppendEncodedValue(std::string *out, std::string_view value);

// Names compare ignoring ASCII letter case; other bytes compare exactly.
bool EqualIgnoringCase(std::string_view a, std::string_view b);
uint64_t HashIgnoringCase(std::string_view text);

// The bytes of a line ending ("" for kNone).
std::string_view LineEndText(LineEnd end);

}  // namespace zqdatamgr
