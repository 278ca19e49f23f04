// The settings service on arbitrary bytes. The file lives in memory behind
// the platform layer's file steps. For every input:
// - every key a look-up finds (and every one it does not) agrees with a
//   reference reading of the same bytes, written out here;
// - a copy cut to a smaller destination keeps to it;
// - a read and a write without changes writes nothing;
// - setting one key's value and writing changes only the value on that key's
//   line, and a fresh read of the result finds every other key as before;
// - adding a key, to an existing section or to a new one, only inserts
//   text, and a fresh read finds the old keys as before and the new one.
//
// Input: byte 0 chooses the key to change, byte 1 the size of a cut copy,
// the bytes up to the first line feed are the new value, the rest is the
// file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zqdatamgr.h"
#include "zqplatform/filereplace.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// ---- the file system in memory ----

struct MemoryFiles {
    std::map<std::string, std::string> files;
    std::map<zqplatform::TempFile, std::string> open;  // temporary file -> its path
    zqplatform::TempFile next = 1;
    int replacements = 0;
} g_disk;

zqplatform::FileReadResult ReadWhole(const char *path, std::string *contents, zqplatform::FileIdentity *identity) {
    auto found = g_disk.files.find(path);
    identity->target = path;
    identity->exists = found != g_disk.files.end();
    if (!identity->exists) return zqplatform::FileReadResult::kMissing;
    *contents = found->second;
    return zqplatform::FileReadResult::kRead;
}
int OpenTarget(const char *path, const zqplatform::FileIdentity &identity, zqplatform::ReplaceTarget *target) {
    if (identity.target != path || (g_disk.files.count(path) == 1) != identity.exists) return 0;
    target->name = path;
    return 1;
}
zqplatform::TempFile CreateTemp(const zqplatform::ReplaceTarget &target, std::string *temp_name) {
    zqplatform::TempFile file = g_disk.next++;
    *temp_name = target.name + ".tmp" + std::to_string(file);
    g_disk.files[*temp_name].clear();
    g_disk.open[file] = *temp_name;
    return file;
}
int WriteAll(zqplatform::TempFile file, const char *data, std::size_t size) {
    g_disk.files[g_disk.open.at(file)].append(data, size);
    return 1;
}
int Succeed(zqplatform::TempFile) { return 1; }
int CopyAttributes(zqplatform::TempFile, zqplatform::FileIdentity *) { return 1; }
int CloseFile(zqplatform::TempFile file) { return g_disk.open.erase(file) == 1; }
int Replace(const zqplatform::ReplaceTarget &target, const std::string &temp_name, const zqplatform::FileIdentity &) {
    auto found = g_disk.files.find(temp_name);
    if (found == g_disk.files.end()) return 0;
    g_disk.files[target.name] = std::move(found->second);
    g_disk.files.erase(temp_name);
    ++g_disk.replacements;
    return 1;
}
int FlushDirectory(const zqplatform::ReplaceTarget &) { return 1; }
int RemoveFile(const zqplatform::ReplaceTarget &, const std::string &temp_name) {
    return g_disk.files.erase(temp_name) == 1;
}
void CloseTarget(zqplatform::ReplaceTarget *) {}

void UseMemoryFiles() {
    zqplatform::FileReplaceSystem() = {ReadWhole, OpenTarget, CreateTemp,     WriteAll,   CopyAttributes, Succeed,
                                       CloseFile, Replace,    FlushDirectory, RemoveFile, CloseTarget};
}

// ---- the reference reading ----

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string Folded(std::string_view text) {
    std::string folded(text);
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

struct KeyLine {
    std::string section, key, value;
    std::size_t begin = 0, end = 0;  // the line in the file, its line break not included
};

struct Reading {
    std::vector<KeyLine> keys;                   // every key line, in file order
    std::vector<std::string> sections;           // every section name, in file order
    std::map<std::string, std::size_t> visible;  // folded "section\nkey" -> index into keys
};

std::string Id(std::string_view section, std::string_view key) { return Folded(section) + '\n' + Folded(key); }

// Section headers, "key = value" lines, comments; a value in double quotes
// loses them. Only the first section of a name and the first key of a name
// in it count; keys before any header are in the section "".
Reading ReadReference(const std::string &file) {
    Reading reading;
    std::size_t at = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::map<std::string, int> section_seen;  // folded name -> times seen
    std::string section;
    bool section_counts = true;
    section_seen[""] = 1;
    while (at < file.size()) {
        std::size_t end = file.find_first_of("\r\n", at);
        if (end == std::string::npos) end = file.size();
        std::string_view line = Trim(std::string_view(file).substr(at, end - at));
        if (!line.empty() && line[0] != ';' && line[0] != '#') {
            if (std::size_t close = line.rfind(']'); line[0] == '[' && close != std::string_view::npos) {
                section = std::string(Trim(line.substr(1, close - 1)));
                section_counts = ++section_seen[Folded(section)] == 1;
                reading.sections.push_back(section);
            } else if (std::size_t equals = line.find('='); equals != std::string_view::npos) {
                std::string_view key = Trim(line.substr(0, equals));
                std::string_view value = Trim(line.substr(equals + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                if (!key.empty()) {
                    reading.keys.push_back({section, std::string(key), std::string(value), at, end});
                    if (section_counts) reading.visible.emplace(Id(section, key), reading.keys.size() - 1);
                }
            }
        }
        if (end < file.size() && file[end] == '\r' && end + 1 < file.size() && file[end + 1] == '\n') ++end;
        at = end + 1;
    }
    return reading;
}

// ---- checks against the service ----

constexpr std::size_t kMostKeysChecked = 64;

bool HasNul(const std::string &text) { return text.find('\0') != std::string::npos; }

// The value of [section] key as the service gives it, copied into a block of
// exactly capacity bytes; "absent" as a separate flag.
struct Lookup {
    bool found;
    std::string value;
};

Lookup Get(SettingsFile file, const std::string &section, const std::string &key, std::size_t capacity) {
    std::unique_ptr<char[]> dest(new char[capacity]);
    std::memset(dest.get(), 'Z', capacity);
    int found = TEXTIO_GetValue(file, section.c_str(), key.c_str(), dest.get(), static_cast<int>(capacity));
    if (!found) {
        for (std::size_t i = 0; i < capacity; ++i) Check(dest[i] == 'Z');  // untouched when absent
        return {false, {}};
    }
    // The copy is the value cut to capacity - 1 bytes and a terminator.
    return {true, std::string(dest.get(), capacity - 1)};
}

// Every key the reference sees (up to a bound) reads the same through the
// service, whole and cut; a name that is not there is not found.
void CheckLookups(SettingsFile file, const Reading &reading, std::size_t cut) {
    std::size_t checked = 0;
    for (const auto &[id, index] : reading.visible) {
        const KeyLine &line = reading.keys[index];
        if (HasNul(line.section) || HasNul(line.key)) continue;
        if (++checked > kMostKeysChecked) break;
        Lookup whole = Get(file, line.section, line.key, line.value.size() + 1);
        Check(whole.found && whole.value == line.value);
        std::size_t capacity = 1 + cut % (line.value.size() + 1);
        Lookup part = Get(file, line.section, line.key, capacity);
        Check(part.found && part.value == line.value.substr(0, capacity - 1));
    }
    for (const std::string &section : reading.sections) {
        if (HasNul(section) || reading.visible.count(Id(section, "no such key\x01"))) continue;
        Check(!Get(file, section, "no such key\x01", 4).found);
    }
}

// What a fresh read of the written file finds must be what the reference
// finds in it, and for every key of the old reading the same value, except
// where expected says otherwise.
void CheckReread(const std::string &written, const Reading &before, const std::map<std::string, std::string> &expected,
                 std::size_t cut) {
    Reading after = ReadReference(written);
    for (const auto &[id, index] : before.visible) {
        auto found = after.visible.find(id);
        Check(found != after.visible.end());
        auto changed = expected.find(id);
        const std::string &want = changed != expected.end() ? changed->second : before.keys[index].value;
        Check(after.keys[found->second].value == want);
    }
    for (const auto &[id, value] : expected) {
        auto found = after.visible.find(id);
        Check(found != after.visible.end() && after.keys[found->second].value == value);
    }
    g_disk.files["/mem/again.ini"] = written;
    SettingsFile again = TEXTIO_ReadFile("/mem/again.ini");
    Check(again != nullptr);
    CheckLookups(again, after, cut);
    TEXTIO_FreeTextFile(again);
}

// written is old with only [from, to) replaced: the common prefix and suffix
// cover everything outside that range.
void CheckOnlyRangeChanged(const std::string &old, const std::string &written, std::size_t from, std::size_t to) {
    Check(written.compare(0, from, old, 0, from) == 0);
    std::size_t tail = old.size() - to;
    Check(written.size() >= from + tail);
    Check(written.compare(written.size() - tail, tail, old, to, tail) == 0);
}

// The bytes that stand for text that is read from one file, checked and
// written back, one input at a time.
struct Input {
    uint8_t choice = 0;
    uint8_t cut = 0;
    std::string value;
    std::string file;
};

Input Split(const uint8_t *data, std::size_t size) {
    Input input;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    if (bytes.size() >= 2) {
        input.choice = static_cast<uint8_t>(bytes[0]);
        input.cut = static_cast<uint8_t>(bytes[1]);
        bytes.erase(0, 2);
    }
    std::size_t line_feed = bytes.find('\n');
    input.value = bytes.substr(0, line_feed);
    input.value = input.value.substr(0, strnlen(input.value.c_str(), input.value.size()));  // a C string
    input.file = line_feed == std::string::npos ? std::string() : bytes.substr(line_feed + 1);
    return input;
}

const char *const kPath = "/mem/plugin.ini";

SettingsFile ReadFresh(const Input &input) {
    g_disk = MemoryFiles();
    g_disk.files[kPath] = input.file;
    SettingsFile file = TEXTIO_ReadFile(kPath);
    Check(file != nullptr);
    return file;
}

bool HoldsLineBreak(const std::string &text) { return text.find_first_of("\r\n") != std::string::npos; }

void CheckSetValue(const Input &input, const Reading &reading) {
    if (reading.visible.empty()) return;
    auto chosen = reading.visible.begin();
    std::advance(chosen, input.choice % reading.visible.size());
    const KeyLine &line = reading.keys[chosen->second];
    if (HasNul(line.section) || HasNul(line.key)) return;

    SettingsFile file = ReadFresh(input);
    int stored = TEXTIO_SetValue(file, line.section.c_str(), line.key.c_str(), input.value.c_str());
    // A key that begins with '[' cannot hold a ']': its line would be a header.
    bool holdable = !HoldsLineBreak(input.value) && !(line.key[0] == '[' && input.value.find(']') != std::string::npos);
    Check(stored == (holdable ? 1 : 0));
    Check(TEXTIO_WriteFile(file, 0) == 1);
    TEXTIO_FreeTextFile(file);
    if (!stored || input.value == line.value) {
        Check(g_disk.replacements == 0);  // nothing changed, nothing written
        return;
    }
    Check(g_disk.replacements == 1 && g_disk.open.empty());
    const std::string &written = g_disk.files[kPath];
    CheckOnlyRangeChanged(input.file, written, line.begin, line.end);
    CheckReread(written, reading, {{chosen->first, input.value}}, input.cut);
}

void CheckAddKey(const Input &input, const Reading &reading, const std::string &section, bool section_is_new) {
    std::string key = "added" + std::to_string(input.choice);
    if (HasNul(section) || reading.visible.count(Id(section, key))) return;
    SettingsFile file = ReadFresh(input);
    if (section_is_new) Check(TEXTIO_AddSection(file, section.c_str()) == 1);
    int added = TEXTIO_AddKey(file, section.c_str(), key.c_str(), input.value.c_str());
    Check(added == (HoldsLineBreak(input.value) ? 0 : 1));
    Check(TEXTIO_WriteFile(file, 0) == 1);
    TEXTIO_FreeTextFile(file);
    if (!added && !section_is_new) {
        Check(g_disk.replacements == 0);
        return;
    }
    const std::string &written = g_disk.files[kPath];
    // Only an insertion: what the old file held survives around it. A new
    // section goes to the end.
    std::size_t prefix = 0;
    while (prefix < input.file.size() && prefix < written.size() && input.file[prefix] == written[prefix]) ++prefix;
    if (section_is_new) Check(prefix == input.file.size());
    CheckOnlyRangeChanged(input.file, written, prefix, prefix);
    std::map<std::string, std::string> expected;
    if (added) expected[Id(section, key)] = input.value;
    CheckReread(written, reading, expected, input.cut);
}

// A section name the file does not have.
std::string NewSectionName(const Reading &reading) {
    std::string name = "fuzz section";
    for (int n = 0;; ++n) {
        std::string candidate = name + " " + std::to_string(n);
        bool taken = false;
        for (const std::string &section : reading.sections) taken = taken || Folded(Trim(section)) == Folded(candidate);
        if (!taken) return candidate;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    UseMemoryFiles();
    Input input = Split(data, size);
    Reading reading = ReadReference(input.file);

    SettingsFile file = ReadFresh(input);
    CheckLookups(file, reading, input.cut);
    if (!HasNul(input.value)) {
        Check(TEXTIO_GetValue(file, input.value.c_str(), input.value.c_str(), nullptr, 0) == 0);
        Lookup lookup = Get(file, "", input.value, 1 + input.value.size());
        auto visible = reading.visible.find(Id("", Trim(input.value)));
        Check(lookup.found == (visible != reading.visible.end()));
    }
    Check(TEXTIO_WriteFile(file, 0) == 1 && g_disk.replacements == 0);
    TEXTIO_FreeTextFile(file);

    CheckSetValue(input, reading);
    if (!reading.sections.empty()) {
        const std::string &existing = reading.sections[input.choice % reading.sections.size()];
        if (reading.visible.size() < kMostKeysChecked) CheckAddKey(input, reading, existing, false);
    }
    CheckAddKey(input, reading, NewSectionName(reading), true);
    return 0;
}
