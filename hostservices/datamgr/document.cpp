#include "document.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zqplatform/filereplace.h"

namespace zqdatamgr {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
LineEnd PlatformLineEnd() {
    return std::strcmp(zqplatform::DefaultLineEnding(), "\r\n") == 0 ? LineEnd::kCRLF : LineEnd::kLF;
}

std::size_t CountLineFeeds(std::string_view text) {
    std::size_t count = 0;
    const char *at = text.data();
    const char *end = at + text.size();
    while ((at = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))))) {
        ++count;
        ++at;
    }
    return count;
}

// Splits text into lines ending in LF, CRLF or a lone CR. It remembers where
// the next LF is, so that a file without any LF is not searched to its end
// once per line.
class LineScanner {
public:
    explicit LineScanner(std::string_view text) : text_(text) {}

    bool Next(std::string_view *line, LineEnd *end) {
        if (pos_ >= text_.size()) return false;
        if (next_lf_ < pos_ || next_lf_ == kUnknown) next_lf_ = std::min(text_.find('\n', pos_), text_.size());
        const char *start = text_.data() + pos_;
        const void *cr = std::memchr(start, '\r', next_lf_ - pos_);
        std::size_t length = cr ? static_cast<std::size_t>(static_cast<const char *>(cr) - start) : next_lf_ - pos_;
        *line = text_.substr(pos_, length);
        pos_ += length;
        *end = TakeLineEnd();
        return true;
    }

private:
    static constexpr std::size_t kUnknown = SIZE_MAX;

    LineEnd TakeLineEnd() {
        if (pos_ >= text_.size()) return LineEnd::kNone;
        if (text_[pos_] == '\n') {
            pos_ += 1;
            return LineEnd::kLF;
        }
        bool crlf = pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n';
        pos_ += crlf ? 2 : 1;
        return crlf ? LineEnd::kCRLF : LineEnd::kCR;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t next_lf_ = kUnknown;
};

// Room for count more elements, growing geometrically: reserve(size() + 1)
// alone would copy the whole vector on every addition.
template <class T>
void ReserveMore(std::vector<T> &items, std::size_t count = 1) {
    if (items.capacity() - items.size() >= count) return;
    items.reserve(std::max({items.size() + count, items.size() * 2, std::size_t{8}}));
}

}  // namespace

Document::Document() : chunks_(1), style_(PlatformLineEnd()) { IndexSection(0); }

void Document::Parse(std::string contents) {
    buffer_ = std::move(contents);
    std::string_view rest(buffer_);
    if (rest.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bom_ = true;
        rest.remove_prefix(kByteOrderMark.size());
    }
    lines_.reserve(CountLineFeeds(rest) + 1);

    bool style_seen = false;
    LineScanner scanner(rest);
    std::string_view text;
    LineEnd end;
    while (scanner.Next(&text, &end)) {
        if (!style_seen && end != LineEnd::kNone) {
            style_ = end;
            style_seen = true;
        }
        AppendReadLine(text, end);
    }
    FinishChunk(chunks_.back());
}

Document::Line Document::MakeLine(std::string_view text, std::size_t owned, LineEnd end, std::size_t chunk) {
    Line line;
    line.text = text;
    line.parsed = ParseLine(text);
    line.chunk = chunk;
    line.owned = owned;
    line.end = end;
    return line;
}

void Document::AppendReadLine(std::string_view text, LineEnd end) {
    Line line = MakeLine(text, kInBuffer, end, chunks_.size() - 1);
    if (line.parsed.kind == LineKind::kSection) {
        StartChunk(line.parsed.name);
        line.chunk = chunks_.size() - 1;
    }
    chunks_.back().lines.push_back(lines_.size());
    lines_.push_back(line);
}

void Document::StartChunk(std::string_view name) {
    FinishChunk(chunks_.back());
    Chunk chunk;
    chunk.name = name;
    chunks_.push_back(std::move(chunk));
    IndexSection(chunks_.size() - 1);
}

// New keys go after the chunk's last key line, so that the comments and blank
// lines that end a section (often about the next one) stay where they are. A
// header without keys takes them right after it; the lines before the first
// header, when they hold no key, after their last comment.
void Document::FinishChunk(Chunk &chunk) {
    bool has_header = &chunk != &chunks_.front();
    std::size_t after_last_text = 0;
    for (std::size_t i = chunk.lines.size(); i > 0; --i) {
        LineKind kind = lines_[chunk.lines[i - 1]].parsed.kind;
        if (kind == LineKind::kKey) {
            chunk.insert_at = i;
            return;
        }
        if (kind != LineKind::kBlank && after_last_text == 0) after_last_text = i;
    }
    chunk.insert_at = has_header ? 1 : after_last_text;
}

void Document::IndexSection(std::size_t chunk) {
    std::string_view name = chunks_[chunk].name;
    if (FindSection(name) != NameIndex::kNone) return;  // the first of that name counts
    sections_.Reserve(sections_.size() + 1);
    sections_.Insert(HashIgnoringCase(name), chunk);
}

// All or nothing: the one allocation comes before the first entry.
void Document::IndexKeys(const Chunk &chunk) const {
    std::size_t count = 0;
    for (std::size_t id : chunk.lines) count += lines_[id].parsed.kind == LineKind::kKey;
    chunk.keys.Reserve(count);
    for (std::size_t id : chunk.lines) {
        if (lines_[id].parsed.kind != LineKind::kKey) continue;
        std::string_view name = lines_[id].parsed.name;
        uint64_t hash = HashIgnoringCase(name);
        auto same_name = [&](std::size_t line) { return EqualIgnoringCase(lines_[line].parsed.name, name); };
        if (chunk.keys.Find(hash, same_name) == NameIndex::kNone) chunk.keys.Insert(hash, id);
    }
    chunk.keys_indexed = true;
}

std::size_t Document::FindSection(std::string_view name) const {
    return sections_.Find(HashIgnoringCase(name),
                          [&](std::size_t chunk) { return EqualIgnoringCase(chunks_[chunk].name, name); });
}

std::size_t Document::FindKey(std::size_t chunk, std::string_view key) const {
    const Chunk &in = chunks_[chunk];
    if (!in.keys_indexed) IndexKeys(in);
    return in.keys.Find(HashIgnoringCase(key),
                        [&](std::size_t line) { return EqualIgnoringCase(lines_[line].parsed.name, key); });
}

bool Document::FindValue(std::string_view section, std::string_view key, std::string_view *value) const {
    std::size_t chunk = FindSection(TrimBlanks(section));
    if (chunk == NameIndex::kNone) return false;
    std::size_t line = FindKey(chunk, TrimBlanks(key));
    if (line == NameIndex::kNone) return false;
    *value = ValueOf(lines_[line].parsed);
    return true;
}

// By index throughout, so that a visitor that adds lines cannot leave the
// walk with a dangling reference.
std::size_t Document::ForEachEntry(const std::string_view *section, const EntryVisitor &visit) const {
    std::size_t visited = 0;
    for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
        std::string_view name = chunks_[chunk].name;
        if (section != nullptr && !EqualIgnoringCase(name, TrimBlanks(*section))) continue;
        if (FindSection(name) != chunk) continue;  // a later section of a name already seen
        for (std::size_t at = 0; at < chunks_[chunk].lines.size(); ++at) {
            const Line &line = lines_[chunks_[chunk].lines[at]];
            if (line.parsed.kind != LineKind::kKey || FindKey(chunk, line.parsed.name) != chunks_[chunk].lines[at])
                continue;
            ++visited;
            if (!visit(name, line.parsed.name, ValueOf(line.parsed))) return visited;
        }
    }
    return visited;
}

std::size_t Document::StoreText(std::string text) {
    owned_text_.push_back(std::make_unique<std::string>(std::move(text)));
    return owned_text_.size() - 1;
}

// The line with only its value replaced: what stood before and after the
// value (the key's spelling, blanks around '=') stays as written. An empty
// value has no place of its own: the new one goes after the blanks that
// follow '=', so "k = " becomes "k = v". A key read from a file may begin
// with '[' ("[odd=x"); with a ']' in the value its line would read as a
// section header: false then, and nothing can hold that value there.
bool Document::WithValue(const Line &line, std::string_view value, std::string *text) {
    std::size_t start = static_cast<std::size_t>(line.parsed.raw_value.data() - line.text.data());
    std::size_t after = start + line.parsed.raw_value.size();
    if (line.parsed.raw_value.empty()) {
        while (start < line.text.size() && (line.text[start] == ' ' || line.text[start] == '\t')) ++start;
        after = start;
    }
    text->assign(line.text.substr(0, start));
    AppendEncodedValue(text, value);
    text->append(line.text.substr(after));
    return ParseLine(*text).kind == LineKind::kKey;
}

int Document::SetValue(std::string_view section, std::string_view key, std::string_view value) {
    if (!IsHoldableValue(value)) return 0;
    std::size_t chunk = FindSection(TrimBlanks(section));
    if (chunk == NameIndex::kNone) return 0;
    std::size_t id = FindKey(chunk, TrimBlanks(key));
    if (id == NameIndex::kNone) return 0;
    Line &line = lines_[id];
    if (ValueOf(line.parsed) == value) return 1;  // the same contents need no write
    std::string text;
    if (!WithValue(line, value, &text)) return 0;
    std::size_t owned = line.owned;
    if (owned == kInBuffer) {
        owned = StoreText(std::move(text));
    } else {
        *owned_text_[owned] = std::move(text);
    }
    line = MakeLine(*owned_text_[owned], owned, line.end, chunk);
    changed_ = true;
    return 1;
}

bool Document::NeedsSeparatorBeforeNewSection() const {
    const Chunk &last = chunks_.back();
    return !last.lines.empty() && lines_[last.lines.back()].parsed.kind != LineKind::kBlank;
}

int Document::AddSection(std::string_view section) {
    std::string_view name = TrimBlanks(section);
    if (!IsHoldableSection(name)) return 0;
    if (FindSection(name) != NameIndex::kNone) return 1;

    // Everything that may throw comes before the first change.
    std::string header;
    header.reserve(name.size() + 2);
    header.append("[").append(name).append("]");
    bool separate = NeedsSeparatorBeforeNewSection();
    ReserveMore(lines_, 2);
    ReserveMore(chunks_);
    sections_.Reserve(sections_.size() + 1);
    if (separate) ReserveMore(chunks_.back().lines);
    Chunk chunk;
    chunk.lines.reserve(1);
    std::size_t owned = StoreText(std::move(header));

    std::size_t chunk_id = chunks_.size();
    if (separate) {  // a blank line between sections, as people write them
        chunks_.back().lines.push_back(lines_.size());
        lines_.push_back(MakeLine(std::string_view(), kInBuffer, style_, chunk_id - 1));
    }
    chunk.lines.push_back(lines_.size());
    lines_.push_back(MakeLine(*owned_text_[owned], owned, style_, chunk_id));
    chunk.name = lines_.back().parsed.name;
    chunk.insert_at = 1;
    chunks_.push_back(std::move(chunk));
    sections_.Insert(HashIgnoringCase(name), chunk_id);
    changed_ = true;
    return 1;
}

int Document::AddKey(std::string_view section, std::string_view key, std::string_view value) {
    std::string_view name = TrimBlanks(key);
    if (!IsHoldableKey(name) || !IsHoldableValue(value)) return 0;
    std::size_t chunk_id = FindSection(TrimBlanks(section));
    if (chunk_id == NameIndex::kNone || FindKey(chunk_id, name) != NameIndex::kNone) return 0;

    std::string text(name);
    text.push_back('=');
    AppendEncodedValue(&text, value);
    Chunk &chunk = chunks_[chunk_id];
    ReserveMore(lines_);
    ReserveMore(chunk.lines);
    chunk.keys.Reserve(chunk.keys.size() + 1);
    std::size_t owned = StoreText(std::move(text));

    std::size_t id = lines_.size();
    lines_.push_back(MakeLine(*owned_text_[owned], owned, style_, chunk_id));
    chunk.lines.insert(chunk.lines.begin() + static_cast<std::ptrdiff_t>(chunk.insert_at), id);
    ++chunk.insert_at;
    chunk.keys.Insert(HashIgnoringCase(name), id);
    changed_ = true;
    return 1;
}

std::string Document::Serialize() const {
    std::string out;
    out.reserve(buffer_.size() + 64);
    if (bom_) out.append(kByteOrderMark);
    std::size_t remaining = lines_.size();
    for (const Chunk &chunk : chunks_) {
        for (std::size_t id : chunk.lines) {
            const Line &line = lines_[id];
            out.append(line.text);
            // A last line without a break gets one when lines follow it now.
            bool last = --remaining == 0;
            out.append(LineEndText(line.end == LineEnd::kNone && !last ? style_ : line.end));
        }
    }
    return out;
}

}  // namespace zqdatamgr
