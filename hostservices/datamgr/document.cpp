#include "document.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "zqplatform/filereplace.h"

namespace zqdatamgr {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
LineEnd PlatformLineEnd() {
    return std::strcmp(zqplatform::DefaultLineEnding(), "\r\n") == 0 ? LineEnd::kCRLF : LineEnd::kLF;
}

// Room for count more elements, growing geometrically: reserve(size() + 1)
// alone would copy the whole vector on every addition.
template <class T>
void ReserveMore(std::vector<T> &items, std::size_t count = 1) {
    if (items.capacity() - items.size() >= count) return;
    items.reserve(std::max({items.size() + count, items.size() * 2, std::size_t{8}}));
}

bool EndsWithLineBreak(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

}  // namespace

Document::Document() : style_(PlatformLineEnd()) { IndexSection(kFirstChunk, std::string_view()); }

// One pass: each line is parsed once, and only section headers are kept.
void Document::Parse(std::string contents) {
    if (contents.size() >= kFirstChunk) throw std::bad_alloc();  // offsets must stay below it (the cap is far below)
    buffer_ = std::move(contents);
    if (std::string_view(buffer_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bom_ = true;
        text_start_ = kByteOrderMark.size();
    }
    bool style_seen = false;
    for (std::size_t offset = text_start_; offset < buffer_.size();) {
        ReadLine line = ReadAt(offset);
        if (!style_seen && line.end != LineEnd::kNone) {
            style_ = line.end;
            style_seen = true;
        }
        ParsedLine parsed = ParseLine(line.text);
        if (parsed.kind == LineKind::kSection) {
            IndexSection(static_cast<uint32_t>(offset), parsed.name);
            last_read_chunk_ = static_cast<uint32_t>(offset);
        }
        offset = line.next;
    }
}

// A line ends at LF, CRLF or a lone CR; the search stops there, so a file of
// any line endings is read in one pass.
Document::ReadLine Document::ReadAt(std::size_t offset) const {
    const char *start = buffer_.data() + offset;
    const char *end = buffer_.data() + buffer_.size();
    const char *at = start;
    while (at < end && *at != '\n' && *at != '\r') ++at;
    ReadLine line{std::string_view(start, static_cast<std::size_t>(at - start)), LineEnd::kNone, buffer_.size()};
    if (at == end) return line;
    std::size_t after = static_cast<std::size_t>(at - buffer_.data());
    if (*at == '\n') {
        line.end = LineEnd::kLF;
        line.next = after + 1;
    } else if (at + 1 < end && at[1] == '\n') {
        line.end = LineEnd::kCRLF;
        line.next = after + 2;
    } else {
        line.end = LineEnd::kCR;
        line.next = after + 1;
    }
    return line;
}

std::string_view Document::TextOf(LineId id) const {
    if (IsOwned(id)) return owned_[id & ~kOwned];
    auto replacement = replaced_.find(id);
    if (replacement != replaced_.end()) return owned_[replacement->second & ~kOwned];
    return ReadAt(id).text;
}

std::string_view Document::SectionName(uint32_t chunk) const {
    return chunk == kFirstChunk ? std::string_view() : ParseLine(TextOf(chunk)).name;
}

std::string_view Document::KeyName(LineId line) const { return ParseLine(TextOf(line)).name; }

Document::ChunkState &Document::StateOf(uint32_t chunk) const { return chunks_[chunk]; }

std::size_t Document::FirstLineAfterHeader(uint32_t chunk) const {
    return chunk == kFirstChunk ? text_start_ : ReadAt(chunk).next;
}

// New keys go after the chunk's last key line, so that the comments and blank
// lines that end a section (often about the next one) stay where they are. A
// header without keys takes them right after it; the lines before the first
// header, when they hold no key, after their last comment.
std::size_t Document::InsertPoint(uint32_t chunk) const {
    std::size_t first = FirstLineAfterHeader(chunk);
    std::size_t after_key = 0, after_text = 0;
    bool key_seen = false, text_seen = false;
    for (std::size_t offset = first; offset < buffer_.size();) {
        ReadLine line = ReadAt(offset);
        LineKind kind = ParseLine(line.text).kind;
        if (kind == LineKind::kSection) break;
        if (kind == LineKind::kKey) {
            after_key = line.next;
            key_seen = true;
        }
        if (kind != LineKind::kBlank) {
            after_text = line.next;
            text_seen = true;
        }
        offset = line.next;
    }
    if (key_seen) return after_key;
    if (chunk != kFirstChunk) return first;
    return text_seen ? after_text : text_start_;
}

uint32_t Document::LastChunk() const { return new_chunks_.empty() ? last_read_chunk_ : new_chunks_.back(); }

void Document::IndexSection(uint32_t chunk, std::string_view name) {
    if (FindSection(name) != kNone) return;  // the first of that name counts
    sections_.Reserve(sections_.size() + 1, [&](uint32_t id) { return HashIgnoringCase(SectionName(id)); });
    sections_.Insert(HashIgnoringCase(name), chunk);
}

// A key added by a call is indexed as it is added; this reads the chunk's
// lines from the file once.
void Document::IndexKeys(uint32_t chunk, ChunkState &state) const {
    auto hash_of = [&](uint32_t id) { return HashIgnoringCase(KeyName(id)); };
    if (!IsOwned(chunk)) {
        for (std::size_t offset = FirstLineAfterHeader(chunk); offset < buffer_.size();) {
            ReadLine line = ReadAt(offset);
            ParsedLine parsed = ParseLine(line.text);
            if (parsed.kind == LineKind::kSection) break;
            uint64_t hash = HashIgnoringCase(parsed.name);
            auto same_name = [&](uint32_t id) { return EqualIgnoringCase(KeyName(id), parsed.name); };
            if (parsed.kind == LineKind::kKey && state.keys.Find(hash, same_name) == kNone) {
                state.keys.Reserve(state.keys.size() + 1, hash_of);
                state.keys.Insert(hash, static_cast<uint32_t>(offset));
            }
            offset = line.next;
        }
    }
    state.keys_indexed = true;
}

uint32_t Document::FindSection(std::string_view name) const {
    return sections_.Find(HashIgnoringCase(name),
                          [&](uint32_t chunk) { return EqualIgnoringCase(SectionName(chunk), name); });
}

uint32_t Document::FindKey(uint32_t chunk, std::string_view key) const {
    ChunkState &state = StateOf(chunk);
    if (!state.keys_indexed) IndexKeys(chunk, state);
    return state.keys.Find(HashIgnoringCase(key), [&](uint32_t line) { return EqualIgnoringCase(KeyName(line), key); });
}

bool Document::FindValue(std::string_view section, std::string_view key, std::string_view *value) const {
    uint32_t chunk = FindSection(TrimBlanks(section));
    if (chunk == kNone) return false;
    uint32_t line = FindKey(chunk, TrimBlanks(key));
    if (line == kNone) return false;
    *value = ValueOf(ParseLine(TextOf(line)));
    return true;
}

// A later section of a name already seen is never looked in, as FindValue
// does not.
bool Document::WantedChunk(uint32_t chunk, const std::string_view *section) const {
    std::string_view name = SectionName(chunk);
    if (section != nullptr && !EqualIgnoringCase(name, TrimBlanks(*section))) return false;
    return FindSection(name) == chunk;
}

// A key line is visited when it is the one FindKey finds for its name.
bool Document::VisitLine(uint32_t chunk, LineId id, const EntryVisitor &visit, std::size_t *visited) const {
    ParsedLine parsed = ParseLine(TextOf(id));
    if (parsed.kind != LineKind::kKey || FindKey(chunk, parsed.name) != id) return true;
    ++*visited;
    return visit(SectionName(chunk), parsed.name, ValueOf(parsed));
}

// A copy of the ids, since a visitor may add lines meanwhile.
bool Document::VisitAdded(uint32_t chunk, const EntryVisitor &visit, std::size_t *visited) const {
    auto found = chunks_.find(chunk);
    if (found == chunks_.end()) return true;
    std::vector<LineId> added = found->second.added;
    for (LineId id : added) {
        if (!VisitLine(chunk, id, visit, visited)) return false;
    }
    return true;
}

// The read chunks in file order, each chunk's added lines where Serialize
// puts them, then the sections calls added.
std::size_t Document::ForEachEntry(const std::string_view *section, const EntryVisitor &visit) const {
    std::size_t visited = 0;
    uint32_t chunk = kFirstChunk;
    bool wanted = WantedChunk(chunk, section);
    bool added_done = false;
    auto end_chunk = [&]() { return !wanted || added_done || VisitAdded(chunk, visit, &visited); };
    for (std::size_t offset = text_start_; offset < buffer_.size();) {
        ReadLine line = ReadAt(offset);
        bool header = ParseLine(line.text).kind == LineKind::kSection;
        if (wanted && !added_done && !header) {
            auto found = chunks_.find(chunk);
            if (found != chunks_.end() && found->second.insert_known && found->second.insert_at <= offset) {
                added_done = true;
                if (!VisitAdded(chunk, visit, &visited)) return visited;
            }
        }
        if (header) {
            if (!end_chunk()) return visited;
            chunk = static_cast<uint32_t>(offset);
            wanted = WantedChunk(chunk, section);
            added_done = false;
        } else if (wanted && !VisitLine(chunk, static_cast<LineId>(offset), visit, &visited)) {
            return visited;
        }
        offset = line.next;
    }
    if (!end_chunk()) return visited;
    for (std::size_t index = 0; index < new_chunks_.size(); ++index) {
        uint32_t added_chunk = new_chunks_[index];
        if (WantedChunk(added_chunk, section) && !VisitAdded(added_chunk, visit, &visited)) return visited;
    }
    return visited;
}

Document::LineId Document::StoreText(std::string text) {
    if (owned_.size() >= kFirstChunk) throw std::bad_alloc();
    ReserveMore(owned_);
    owned_.push_back(std::move(text));
    return kOwned | static_cast<LineId>(owned_.size() - 1);
}

// The line with only its value replaced: what stood before and after the
// value (the key's spelling, blanks around '=') stays as written. An empty
// value has no place of its own: the new one goes after the blanks that
// follow '=', so "k = " becomes "k = v". A key read from a file may begin
// with '[' ("[odd=x"); with a ']' in the value its line would read as a
// section header: false then, and nothing can hold that value there.
bool Document::WithValue(std::string_view text, std::string_view value, std::string *result) {
    ParsedLine parsed = ParseLine(text);
    std::size_t start = static_cast<std::size_t>(parsed.raw_value.data() - text.data());
    std::size_t after = start + parsed.raw_value.size();
    if (parsed.raw_value.empty()) {
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        after = start;
    }
    result->assign(text.substr(0, start));
    AppendEncodedValue(result, value);
    result->append(text.substr(after));
    return ParseLine(*result).kind == LineKind::kKey;
}

int Document::SetValue(std::string_view section, std::string_view key, std::string_view value) {
    if (!IsHoldableValue(value)) return 0;
    uint32_t chunk = FindSection(TrimBlanks(section));
    if (chunk == kNone) return 0;
    LineId id = FindKey(chunk, TrimBlanks(key));
    if (id == kNone) return 0;
    std::string_view current = TextOf(id);
    if (ValueOf(ParseLine(current)) == value) return 1;  // the same contents need no write
    std::string text;
    if (!WithValue(current, value, &text)) return 0;
    auto replacement = replaced_.find(id);
    if (IsOwned(id)) {
        owned_[id & ~kOwned] = std::move(text);
    } else if (replacement != replaced_.end()) {
        owned_[replacement->second & ~kOwned] = std::move(text);
    } else {
        LineId owned = StoreText(std::move(text));
        replaced_.emplace(id, owned);
    }
    changed_ = true;
    return 1;
}

// Where the last line read starts; npos when nothing was read.
std::size_t Document::LastReadLine() const {
    std::size_t end = buffer_.size();
    if (end == text_start_) return std::string::npos;
    if (buffer_[end - 1] == '\n') {
        --end;
        if (end > text_start_ && buffer_[end - 1] == '\r') --end;
    } else if (buffer_[end - 1] == '\r') {
        --end;
    }
    std::size_t start = end;
    while (start > text_start_ && buffer_[start - 1] != '\n' && buffer_[start - 1] != '\r') --start;
    return start;
}

// The last line the last chunk would be written with is not blank.
bool Document::NeedsSeparatorBeforeNewSection() const {
    uint32_t last = LastChunk();
    ChunkState &state = StateOf(last);
    if (state.blank_after) return false;
    if (IsOwned(last)) return true;  // its header, or a key added after it
    if (!state.added.empty() && state.insert_at == buffer_.size()) return true;
    std::size_t line = LastReadLine();
    if (line == std::string::npos) return !state.added.empty();
    return ParseLine(TextOf(static_cast<LineId>(line))).kind != LineKind::kBlank;
}

int Document::AddSection(std::string_view section) {
    std::string_view name = TrimBlanks(section);
    if (!IsHoldableSection(name)) return 0;
    if (FindSection(name) != kNone) return 1;

    // Everything that may throw comes before the first change.
    std::string header;
    header.reserve(name.size() + 2);
    header.append("[").append(name).append("]");
    bool separate = NeedsSeparatorBeforeNewSection();
    ChunkState &last = StateOf(LastChunk());
    ReserveMore(new_chunks_);
    sections_.Reserve(sections_.size() + 1, [&](uint32_t id) { return HashIgnoringCase(SectionName(id)); });
    LineId id = StoreText(std::move(header));
    StateOf(id).keys_indexed = true;

    if (separate) last.blank_after = true;  // a blank line between sections, as people write them
    new_chunks_.push_back(id);
    sections_.Insert(HashIgnoringCase(name), id);
    changed_ = true;
    return 1;
}

int Document::AddKey(std::string_view section, std::string_view key, std::string_view value) {
    std::string_view name = TrimBlanks(key);
    if (!IsHoldableKey(name) || !IsHoldableValue(value)) return 0;
    uint32_t chunk = FindSection(TrimBlanks(section));
    if (chunk == kNone || FindKey(chunk, name) != kNone) return 0;

    std::string text(name);
    text.push_back('=');
    AppendEncodedValue(&text, value);
    ChunkState &state = StateOf(chunk);
    if (!IsOwned(chunk) && !state.insert_known) {
        state.insert_at = InsertPoint(chunk);
        state.insert_known = true;
    }
    ReserveMore(state.added);
    state.keys.Reserve(state.keys.size() + 1, [&](uint32_t id) { return HashIgnoringCase(KeyName(id)); });
    uint64_t hash = HashIgnoringCase(name);
    LineId id = StoreText(std::move(text));

    state.added.push_back(id);
    state.keys.Insert(hash, id);
    changed_ = true;
    return 1;
}

// The bytes read, in order, with each set line in its place and each read
// chunk's added lines before the line read at its insert point. *open_line
// tells whether what was written ends in a line without its break.
void Document::SerializeRead(std::string *out, bool *open_line) const {
    std::vector<std::pair<std::size_t, const ChunkState *>> inserts;
    for (const auto &[chunk, state] : chunks_) {
        if (!IsOwned(chunk) && !state.added.empty()) inserts.emplace_back(state.insert_at, &state);
    }
    std::sort(inserts.begin(), inserts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    auto put_line = [&](std::string_view text, LineEnd end) {
        if (*open_line) out->append(LineEndText(style_));
        out->append(text);
        out->append(LineEndText(end));
        *open_line = end == LineEnd::kNone;
    };
    auto copy_read = [&](std::size_t from, std::size_t to) {
        if (from >= to) return;
        if (*open_line) out->append(LineEndText(style_));
        out->append(buffer_, from, to - from);
        *open_line = !EndsWithLineBreak(std::string_view(buffer_).substr(from, to - from));
    };
    std::size_t at = text_start_;
    auto insert = inserts.begin();
    auto replacement = replaced_.begin();
    while (insert != inserts.end() || replacement != replaced_.end()) {
        bool insert_first =
            replacement == replaced_.end() || (insert != inserts.end() && insert->first <= replacement->first);
        std::size_t next = insert_first ? insert->first : replacement->first;
        copy_read(at, next);
        at = std::max(at, next);
        if (insert_first) {
            for (LineId id : insert->second->added) put_line(TextOf(id), style_);
            ++insert;
        } else {
            ReadLine line = ReadAt(replacement->first);
            put_line(owned_[replacement->second & ~kOwned], line.end);
            at = line.next;
            ++replacement;
        }
    }
    copy_read(at, buffer_.size());
}

std::string Document::Serialize() const {
    std::string out;
    out.reserve(buffer_.size() + 64);
    if (bom_) out.append(kByteOrderMark);
    bool open_line = false;
    SerializeRead(&out, &open_line);
    auto put_line = [&](std::string_view text) {
        if (open_line) out.append(LineEndText(style_));
        out.append(text);
        out.append(LineEndText(style_));
        open_line = false;
    };
    auto read_last = chunks_.find(last_read_chunk_);
    if (read_last != chunks_.end() && read_last->second.blank_after) put_line(std::string_view());
    for (uint32_t chunk : new_chunks_) {
        put_line(TextOf(chunk));
        const ChunkState &state = chunks_.at(chunk);
        for (LineId id : state.added) put_line(TextOf(id));
        if (state.blank_after) put_line(std::string_view());
    }
    return out;
}

}  // namespace zqdatamgr
