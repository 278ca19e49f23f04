// What pimgr reports: the manager's messages and the registered plugins, as
// text for people (coloured on a terminal) and as JSON for scripts.
#ifndef PIMGR_REPORT_H
#define PIMGR_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zqpluginmgr.hpp>

namespace pimgr {

// The "format" of every JSON document pimgr prints; it grows only by new
// keys, and goes up when a key changes its meaning or goes away.
constexpr int kJsonFormat = 3;

// Keys keep the order they are written in, which reads better than sorted.
using Json = nlohmann::ordered_json;

struct Message {
    int severity = 0;
    std::string text;
};

struct PluginInfo {
    std::string name, version, vendor, uuid, path, directory;
};

// pimgr's own remark about files ("same_name", "same_uuid", "uuid_case",
// "not_dll_name"): for people its text, for scripts its kind and the files.
struct Warning {
    std::string kind;
    std::vector<std::string> paths;
    int severity = 1;
    std::string text;
};

PluginInfo DescribePlugin(const zq::Plugin &plugin);

// Text as it may reach a terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 become visible escapes such as \x1b and \n, so
// that no file name, message or identity string can move the cursor, change
// the terminal or forge a line of its own.
std::string Visible(const std::string &text);
// Visible(text) appended to *shown.
void AppendVisible(std::string *shown, const std::string &text);

bool IsUtf8(const std::string &text);
// Bytes as lower-case hex digits, and back (false for anything else).
std::string HexBytes(const std::string &text);
bool FromHexBytes(const std::string &hex, std::string *text);

// Columns the text takes on a terminal: wide (East Asian) characters take two,
// combining marks none.
std::size_t DisplayWidth(const std::string &text);

// "notice" for 0, "warning" for 1 (pimgr's own), "error" for 2, "severity N" otherwise.
std::string SeverityLabel(int severity);

// Sets object[key] to the text. Text that is not UTF-8 is shown there with
// U+FFFD in place of the bytes that are not, and kept losslessly as hex
// digits under key + "_hex".
void PutText(Json &object, const std::string &key, const std::string &text);

// JSON text written as it goes, laid out as PrintJson lays out a tree (two
// spaces per level, members in the order written): for a document as big as
// a tree's listing, where building the tree first cost several times the
// rest of the command. Strings are escaped as the tree's dump escapes them.
class JsonWriter {
public:
    void BeginObject() { Begin('{'); }
    void EndObject() { End('}'); }
    void BeginArray() { Begin('['); }
    void EndArray() { End(']'); }
    // The next member's key; its value follows.
    void Key(const std::string &key);
    void String(const std::string &text);
    void Null() { Token("null"); }
    void Bool(bool value) { Token(value ? "true" : "false"); }
    void Number(std::size_t value) { Token(std::to_string(value)); }
    // PutText's members: key, and key + "_hex" for text that is not UTF-8.
    void Text(const std::string &key, const std::string &text);
    const std::string &Written() const { return text_; }

private:
    void Begin(char bracket);
    void End(char bracket);
    void Token(const std::string &token);
    void BeforeValue();
    void NextItem();
    void AppendString(const std::string &text);

    std::string text_;
    std::vector<bool> empty_;  // per open object or array: nothing in it yet
    bool after_key_ = false;
};

// Prints what a JsonWriter wrote, as PrintJson prints a tree.
void PrintJsonText(std::FILE *out, const std::string &json);

// Reads object[key] back, preferring its lossless "_hex" form: false when
// there is no such text.
bool ReadText(const Json &object, const std::string &key, std::string *text);

Json ToJson(const Message &message);
Json ToJson(const PluginInfo &plugin);
// A registered plugin as an entry of a list: its identity, and the keys every
// file's entry has (outcome "loaded", no detail).
Json ToListedJson(const PluginInfo &plugin);
// {"kind", "paths", "severity", "level", "text"}.
Json ToJson(const Warning &warning);
// As a message, for the text output: "[warning] text".
Message AsMessage(const Warning &warning);
bool FromJson(const Json &value, Message *message);
bool FromJson(const Json &value, PluginInfo *plugin);

enum class ColourMode { kAuto, kAlways, kNever };

// --color: auto (the default) colours only a terminal's output, and never
// when NO_COLOR is set (not empty) or TERM is "dumb".
void SetColourMode(ColourMode mode);

class Style {
public:
    static Style For(std::FILE *stream);
    static Style Plain() { return Style(false); }

    std::string Good(const std::string &text) const { return Paint("32", text); }
    std::string Bad(const std::string &text) const { return Paint("31", text); }
    std::string Bold(const std::string &text) const { return Paint("1", text); }
    std::string Severity(int severity) const;

private:
    explicit Style(bool colour) : colour_(colour) {}
    std::string Paint(const char *code, const std::string &text) const;
    bool colour_;
};

// "[notice] text", the label painted by its severity.
std::string FormatMessage(const Style &style, const Message &message);

// The plugins as a table with a header row, columns as wide as their widest cell.
void PrintPluginTable(std::FILE *out, const Style &style, const std::vector<PluginInfo> &plugins);

void PrintJson(std::FILE *out, const Json &document);

// PIMGR_Exit, with or without the settings write-back: the commands that
// only look write no file.
void ShutDown(bool write_settings);

}  // namespace pimgr

#endif
