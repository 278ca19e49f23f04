// A settings file held in memory. The bytes read are kept as they are, and
// writing the document back reproduces them byte for byte except for the
// lines that calls changed or added.
//
// Lines are grouped into chunks: the lines before the first section header
// (a section with the empty name), then one chunk per header with the lines
// up to the next header. Reading keeps nothing per line: only a hash index
// from section names to their headers, four bytes a slot, so that any file
// under the size cap costs at most a few times its size, however short its
// lines. A chunk's key index is built on the first look-up in it, from its
// lines, so a look-up costs the same in a file of ten keys and in one of a
// hundred thousand, and the sections nobody asks for cost no index at all.
// What calls change lives beside the bytes: a line whose value was set, and
// the lines added to a chunk or as new sections. Where a name stands twice,
// the first one is indexed; the later one is kept for the round trip only.
//
// Look-ups may build an index, so even the const calls must not run on one
// document from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nameindex.h"
#include "textline.h"

namespace zqdatamgr {

class Document {
public:
    // An empty file, whose new lines will end as the platform's text files do.
    Document();
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // Takes the bytes of the file, once, on a fresh document.
    void Parse(std::string contents);

    // Names are trimmed of blanks and compared ignoring ASCII letter case.
    // Results as the TEXTIO_ calls give them.
    bool FindValue(std::string_view section, std::string_view key, std::string_view *value) const;
    int SetValue(std::string_view section, std::string_view key, std::string_view value);
    int AddSection(std::string_view section);
    int AddKey(std::string_view section, std::string_view key, std::string_view value);

    // Told each entry a look-up finds; returns false to stop.
    using EntryVisitor = std::function<bool(std::string_view section, std::string_view key, std::string_view value)>;
    // Visits, in file order, the entries FindValue finds: in each section (or
    // only in the one named, when section is set) the first key of each name,
    // and of several sections with one name only the first. Returns the
    // number of entries visited.
    std::size_t ForEachEntry(const std::string_view *section, const EntryVisitor &visit) const;

    std::string Serialize() const;
    // Whether the contents differ from what was read or last saved.
    bool changed() const { return changed_; }
    void MarkSaved() { changed_ = false; }

private:
    // A line read from the file is named by the offset of its first byte; a
    // line a call wrote by kOwned and its index in owned_. A chunk is named
    // by its header line, or kFirstChunk for the lines before any header.
    // Both fit the index's ids: a file is below kFirstChunk bytes, and fewer
    // than kFirstChunk lines are written by calls.
    using LineId = uint32_t;
    static constexpr LineId kOwned = 1u << (NameIndex::kIdBits - 1);
    static constexpr LineId kFirstChunk = kOwned - 1;
    static constexpr uint32_t kNone = NameIndex::kNone;

    struct ReadLine {
        std::string_view text;  // without its line ending
        LineEnd end;
        std::size_t next;  // where the next line starts
    };
    // What a chunk has beyond the bytes read; made when it is first looked in.
    struct ChunkState {
        NameIndex keys;  // key names to line ids
        bool keys_indexed = false;
        bool insert_known = false;
        std::size_t insert_at = 0;  // a read chunk's added lines go before the line read there
        std::vector<LineId> added;  // lines added to the chunk, in order
        bool blank_after = false;   // a blank line ends it, before a section added after it
    };

    static bool IsOwned(LineId id) { return (id & kOwned) != 0; }
    static bool WithValue(std::string_view text, std::string_view value, std::string *result);

    ReadLine ReadAt(std::size_t offset) const;
    std::string_view TextOf(LineId id) const;
    std::string_view SectionName(uint32_t chunk) const;
    std::string_view KeyName(LineId line) const;
    ChunkState &StateOf(uint32_t chunk) const;
    std::size_t FirstLineAfterHeader(uint32_t chunk) const;
    std::size_t InsertPoint(uint32_t chunk) const;
    uint32_t LastChunk() const;
    std::size_t LastReadLine() const;

    uint32_t FindSection(std::string_view name) const;
    uint32_t FindKey(uint32_t chunk, std::string_view key) const;
    void IndexSection(uint32_t chunk, std::string_view name);
    void IndexKeys(uint32_t chunk, ChunkState &state) const;
    bool NeedsSeparatorBeforeNewSection() const;
    bool WantedChunk(uint32_t chunk, const std::string_view *section) const;
    bool VisitLine(uint32_t chunk, LineId id, const EntryVisitor &visit, std::size_t *visited) const;
    bool VisitAdded(uint32_t chunk, const EntryVisitor &visit, std::size_t *visited) const;
    LineId StoreText(std::string text);
    void SerializeRead(std::string *out, bool *open_line) const;

    std::string buffer_;          // the file as read
    std::size_t text_start_ = 0;  // past the byte order mark
    uint32_t last_read_chunk_ = kFirstChunk;
    std::vector<std::string> owned_;          // lines written by calls
    std::map<std::size_t, LineId> replaced_;  // read lines whose value was set, to their new text
    mutable std::unordered_map<uint32_t, ChunkState> chunks_;
    std::vector<uint32_t> new_chunks_;  // sections added by calls, in order
    NameIndex sections_;
    LineEnd style_;  // the ending that new lines get
    bool bom_ = false;
    bool changed_ = false;
};

}  // namespace zqdatamgr
