// A settings file held in memory. Every line is kept as it was read, in
// order, so that writing the document back reproduces the file byte for byte
// except for the lines that calls changed or added.
//
// Lines are grouped into chunks: the lines before the first section header
// (a section with the empty name), then one chunk per header with the lines
// up to the next header. A hash index maps section names to chunks, and each
// chunk has its own index of key names, so a look-up costs the same in a file
// of ten keys and in one of a hundred thousand. A chunk's key index is built
// on the first look-up in it: parsing stays a single pass over the bytes, and
// the sections nobody asks for cost no index at all. Where a name stands
// twice, the first one is indexed; the later one is kept for the round trip
// only.
//
// Look-ups may build an index, so even the const calls must not run on one
// document from two threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

    // Takes the bytes of the file, once, on a fresh document. The lines keep
    // views into them, which is why a document never moves.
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
    static constexpr std::size_t kInBuffer = SIZE_MAX;  // Line::owned for text read from the file

    struct Line {
        std::string_view text;  // without its line ending
        ParsedLine parsed;      // views into text
        std::size_t chunk = 0;
        std::size_t owned = kInBuffer;  // index into owned_text_ when a call wrote the line
        LineEnd end = LineEnd::kNone;
    };
    struct Chunk {
        std::string_view name;
        std::vector<std::size_t> lines;  // ids into lines_, in file order; the header first
        std::size_t insert_at = 0;       // where in `lines` a new key goes
        // Key names to ids into lines_, built by the first look-up.
        mutable NameIndex keys;
        mutable bool keys_indexed = false;
    };

    static Line MakeLine(std::string_view text, std::size_t owned, LineEnd end, std::size_t chunk);
    static bool WithValue(const Line &line, std::string_view value, std::string *text);

    std::size_t FindSection(std::string_view name) const;
    std::size_t FindKey(std::size_t chunk, std::string_view key) const;
    void AppendReadLine(std::string_view text, LineEnd end);
    void StartChunk(std::string_view name);
    void FinishChunk(Chunk &chunk);
    void IndexSection(std::size_t chunk);
    void IndexKeys(const Chunk &chunk) const;
    bool NeedsSeparatorBeforeNewSection() const;
    std::size_t StoreText(std::string text);

    std::string buffer_;  // the file as read
    // Lines written by calls, each in a string of its own so that it never
    // moves while the vector grows.
    std::vector<std::unique_ptr<std::string>> owned_text_;
    std::vector<Line> lines_;  // in the order they were read or added, never removed
    std::vector<Chunk> chunks_;
    NameIndex sections_;
    LineEnd style_;  // the ending that new lines get
    bool bom_ = false;
    bool changed_ = false;
};

}  // namespace zqdatamgr
