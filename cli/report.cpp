/*
 * Turns messages, plugins and warnings into JSON and back, and into terminal text, and ends with
 * the version line and the shutdown call. JSON text has two routes, a tree dumped by PrintJson or
 * a string built piece by piece by JsonWriter, and both leave through PrintJsonText, which escapes
 * the control characters JSON lets pass. Text that is not UTF-8 travels twice, readable under its
 * key and as hex digits beside it, and ReadText takes the hex first. Terminal text goes through
 * Visible before it is padded or painted, and one colour mode, shared by the process, decides what
 * Style::For answers.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "commands.h"
#include "system.h"

namespace pimgr {

bool ReadText(const Json &value, const std::string &key, std::string *field) {
    auto hex = value.find(key + "_hex");
    // Hex digits that do not decode are no failure yet: the plain key is tried next.
    if (hex != value.end() && hex->is_string() && FromHexBytes(hex->get<std::string>(), field)) return true;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return false;
    *field = found->get<std::string>();
    return true;
}

PluginInfo DescribePlugin(const zq::Plugin &plugin) {
    return PluginInfo{plugin.name(), plugin.version(), plugin.vendor(),
                      plugin.uuid(), plugin.path(),    plugin.directory()};
}

std::string SeverityLabel(int severity) {
    switch (severity) {
    case 0: return "notice";
    case 1: return "warning";
    case 2: return "error";
    default: return "severity " + std::to_string(severity);
    }
}

void PutText(Json &object, const std::string &key, const std::string &text) {
    // The raw bytes go into the tree even when they are not UTF-8; the replacement happens only
    // when PrintJson dumps it.
    object[key] = text;
    if (!IsUtf8(text)) object[key + "_hex"] = HexBytes(text);
}

Json ToJson(const Message &message) {
    Json value = {{"severity", message.severity}, {"level", SeverityLabel(message.severity)}};
    PutText(value, "text", message.text);
    return value;
}

Json ToJson(const PluginInfo &plugin) {
    Json value = Json::object();
    PutText(value, "name", plugin.name);
    PutText(value, "version", plugin.version);
    PutText(value, "vendor", plugin.vendor);
    PutText(value, "uuid", plugin.uuid);
    PutText(value, "path", plugin.path);
    PutText(value, "directory", plugin.directory);
    return value;
}

Json ToListedJson(const PluginInfo &plugin) {
    Json value = ToJson(plugin);
    value["outcome"] = PIMGR_GetOutcomeName(PIMGR_OUTCOME_LOADED);
    value["detail"] = nullptr;
    return value;
}

// Paths that are not UTF-8 are kept as hex digits too, as PutText keeps text.
Json ToJson(const Warning &warning) {
    Json value = {{"kind", warning.kind}, {"paths", warning.paths}};
    bool lossy = false;
    // One path that is not UTF-8 is enough to write all of them as hex, so that paths_hex[i] and
    // paths[i] name the same file.
    for (const auto &path : warning.paths) lossy = lossy || !IsUtf8(path);
    if (lossy) {
        value["paths_hex"] = Json::array();
        for (const auto &path : warning.paths) value["paths_hex"].push_back(HexBytes(path));
    }
    value["severity"] = warning.severity;
    value["level"] = SeverityLabel(warning.severity);
    PutText(value, "text", warning.text);
    return value;
}

Message AsMessage(const Warning &warning) { return Message{warning.severity, warning.text}; }

bool FromJson(const Json &value, Message *message) {
    if (!value.is_object()) return false;
    auto severity = value.find("severity");
    // A severity written as a string or a fraction is refused. "level" is not read, since it
    // follows from the severity.
    if (severity == value.end() || !severity->is_number_integer()) return false;
    message->severity = severity->get<int>();
    return ReadText(value, "text", &message->text);
}

bool FromJson(const Json &value, PluginInfo *plugin) {
    if (!value.is_object()) return false;
    // Stops at the first key without text, so on false the fields before it may already be
    // overwritten.
    return ReadText(value, "name", &plugin->name) && ReadText(value, "version", &plugin->version) &&
           ReadText(value, "vendor", &plugin->vendor) && ReadText(value, "uuid", &plugin->uuid) &&
           ReadText(value, "path", &plugin->path) && ReadText(value, "directory", &plugin->directory);
}

namespace {
ColourMode g_colour_mode = ColourMode::kAuto;
}  // namespace

// Styles made earlier keep their colour; only later calls of Style::For see the new mode.
void SetColourMode(ColourMode mode) { g_colour_mode = mode; }

// NO_COLOR as commonly agreed: present and not empty turns colour off.
Style Style::For(std::FILE *stream) {
    // A forced mode wins over NO_COLOR, TERM and the kind of stream.
    if (g_colour_mode != ColourMode::kAuto) return Style(g_colour_mode == ColourMode::kAlways);
    const char *no_colour = std::getenv("NO_COLOR");
    const char *terminal = std::getenv("TERM");
    bool wanted =
        (no_colour == nullptr || no_colour[0] == '\0') && (terminal == nullptr || std::string(terminal) != "dumb");
    return Style(wanted && IsTerminal(stream));
}

std::string Style::Paint(const char *code, const std::string &text) const {
    if (!colour_) return text;
    return std::string("\033[") + code + "m" + text + "\033[0m";
}

std::string Style::Severity(int severity) const {
    std::string label = SeverityLabel(severity);
    if (severity == 0) return Good(label);
    if (severity == 2) return Bad(label);
    // Warnings and unknown severities stay unpainted.
    return label;
}

std::string FormatMessage(const Style &style, const Message &message) {
    return "[" + style.Severity(message.severity) + "] " + Visible(message.text);
}

// Cells are padded by the columns they take on a terminal, not by bytes, so
// that names such as "Müller" line up.
void PrintPluginTable(std::FILE *out, const Style &style, const std::vector<PluginInfo> &plugins) {
    using Row = std::array<std::string, 5>;
    // The header is a row like the others, so its labels count towards the column widths.
    std::vector<Row> rows{{"Name", "Version", "Vendor", "UUID", "File"}};
    for (const auto &plugin : plugins) {
        rows.push_back({Visible(plugin.name), Visible(plugin.version), Visible(plugin.vendor), Visible(plugin.uuid),
                        Visible(plugin.path)});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto &row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], DisplayWidth(row[column]));
        }
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        std::string line = " ";
        for (std::size_t column = 0; column < 5; ++column) {
            std::string cell = rows[index][column];
            // The last column is left unpadded, so no line ends in blanks. The subtraction cannot
            // wrap below zero, as the width is the maximum over all rows, this one included.
            if (column + 1 < 5) cell.append(widths[column] - DisplayWidth(cell), ' ');
            line += column == 0 ? " " + cell : "  " + cell;
        }
        // Painted only after padding, so the escape codes do not count as columns.
        std::fprintf(out, "%s\n", index == 0 ? style.Bold(line).c_str() : line.c_str());
    }
}

namespace {

// JSON escapes C0 controls itself, but passes DEL and the C1 controls (U+0080
// to U+009F, "\xc2\x80" to "\xc2\x9f" in UTF-8) through raw, and a terminal
// acts on them: they become \u escapes too, which mean the same characters.
// Other text stays as it is. The dump is valid UTF-8, so a 0xC2 byte always
// starts a character.
std::string EscapeDeleteAndC1(const std::string &json) {
    if (json.find('\x7f') == std::string::npos && json.find('\xc2') == std::string::npos) return json;
    std::string escaped;
    escaped.reserve(json.size());
    for (std::size_t at = 0; at < json.size(); ++at) {
        auto byte = static_cast<unsigned char>(json[at]);
        auto next = at + 1 < json.size() ? static_cast<unsigned char>(json[at + 1]) : 0;
        unsigned code = byte == 0x7F ? 0x7F : byte == 0xC2 && next >= 0x80 && next <= 0x9F ? next : 0;
        if (code == 0) {
            escaped += json[at];
            continue;
        }
        char unit[8];
        std::snprintf(unit, sizeof unit, "\\u%04x", code);
        escaped += unit;
        // A C1 control took two bytes, so its second one is skipped; DEL took one.
        if (code != 0x7F) ++at;
    }
    return escaped;
}

}  // namespace

void PrintJson(std::FILE *out, const Json &document) {
    // Invalid UTF-8 in a plugin's strings or paths is replaced, not fatal.
    PrintJsonText(out, document.dump(2, ' ', false, Json::error_handler_t::replace));
}

void PrintJsonText(std::FILE *out, const std::string &json) {
    std::string text = EscapeDeleteAndC1(json);
    std::fprintf(out, "%s\n", text.c_str());
}

void JsonWriter::Key(const std::string &key) {
    // The separator and indentation are written here, before the key; after_key_ then keeps the
    // value from writing them again.
    NextItem();
    AppendString(key);
    text_ += ": ";
    after_key_ = true;
}

void JsonWriter::String(const std::string &text) {
    BeforeValue();
    AppendString(text);
}

void JsonWriter::Text(const std::string &key, const std::string &text) {
    Key(key);
    String(text);
    if (IsUtf8(text)) return;
    Key(key + "_hex");
    String(HexBytes(text));
}

void JsonWriter::Begin(char bracket) {
    // Must run before the push: the bracket is an item of the enclosing level, not of the one it
    // opens.
    BeforeValue();
    text_ += bracket;
    empty_.push_back(true);
}

void JsonWriter::End(char bracket) {
    const bool empty = empty_.back();
    // Popped before indenting, so the closing bracket lines up with the line that opened it. With
    // nothing inside, the brackets stay together, as in {}.
    empty_.pop_back();
    if (!empty) {
        text_ += '\n';
        text_.append(2 * empty_.size(), ' ');
    }
    text_ += bracket;
}

void JsonWriter::Token(const std::string &token) {
    BeforeValue();
    text_ += token;
}

// A value follows its key on the same line; in an array it starts an item.
void JsonWriter::BeforeValue() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // The outermost value has no level around it and gets no separator.
    if (!empty_.empty()) NextItem();
}

void JsonWriter::NextItem() {
    // Needs an open object or array, as back() on an empty vector is undefined. The first item
    // gets no comma.
    text_ += empty_.back() ? "\n" : ",\n";
    empty_.back() = false;
    text_.append(2 * empty_.size(), ' ');
}

// Printable ASCII other than '"' and '\\' is written as it is, as the dump
// writes it; anything else is escaped by the dump itself.
void JsonWriter::AppendString(const std::string &text) {
    // Names and paths are mostly plain, so this check spares them a Json value and a dump. Bytes
    // from 0x80 up are not plain, which leaves UTF-8 validation to the dump.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
    });
    if (!plain) {
        text_ += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    text_ += '"';
    text_ += text;
    text_ += '"';
}

std::string PimgrVersion() {
    std::string version = std::string("pimgr ") + ZQPLUGINMGR_VERSION;
    const char *library = PIMGR_GetVersion();
    // Compares from index 6, just past "pimgr ", so the library's version is added only when it
    // differs from the one compiled in.
    if (library != nullptr && version.compare(6, std::string::npos, library) != 0) {
        version += std::string(" (library ") + library + ")";
    }
    return version;
}

void ShutDown(bool write_settings) {
    PIMGR_SetSettingsWriteBack(write_settings ? 1 : 0);
    PIMGR_Exit();
    // The switch outlives PIMGR_Exit, so write-back is turned on again whatever was asked for this
    // time.
    PIMGR_SetSettingsWriteBack(1);
}

}  // namespace pimgr
