// The TEXTIO_ exports: C entry points over Document. No exception crosses
// them: each catches everything and returns 0 or NULL.
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "document.h"
#include "filewrite.h"
#include "zqdatamgr.h"
#include "zqplatform/filereplace.h"

namespace {

constexpr uint32_t kTextFileTag = 0x54584946;  // "TXIF"

}  // namespace

struct TextFile {
    uint32_t tag = kTextFileTag;  // cleared on release, so a stale handle is refused
    std::string path;
    // The file that was read (or that nothing was there): a write replaces
    // only that file.
    zqplatform::FileIdentity identity;
    // Made by the first parse or change: most plugins have no settings file,
    // and an empty handle should cost next to nothing.
    std::unique_ptr<zqdatamgr::Document> document;

    zqdatamgr::Document &Edit() {
        if (!document) document = std::make_unique<zqdatamgr::Document>();
        return *document;
    }
};

namespace {

// Not foolproof, but catches NULL and most handles used after their release.
TextFile *Live(SettingsFile file) { return (file && file->tag == kTextFileTag) ? file : nullptr; }

SettingsFile ReadSettings(const char *path) {
    auto file = std::make_unique<TextFile>();
    file->path = path;
    std::string contents;
    switch (zqplatform::FileReplaceSystem().read_whole(path, &contents, &file->identity)) {
    case zqplatform::FileReadResult::kRead: file->Edit().Parse(std::move(contents)); break;
    case zqplatform::FileReadResult::kMissing: break;          // empty; the first write creates the file
    case zqplatform::FileReadResult::kFailed: return nullptr;  // never overwrite what we could not read
    }
    return file.release();
}

void CopyOut(std::string_view value, char *dest, int capacity) {
    std::size_t count =
        value.size() < static_cast<std::size_t>(capacity) ? value.size() : static_cast<std::size_t>(capacity) - 1;
    std::memcpy(dest, value.data(), count);
    dest[count] = '\0';
}

}  // namespace

SettingsFile TEXTIO_ReadFile(const char *path) {
    if (!path || !*path) return nullptr;
    try {
        return ReadSettings(path);
    } catch (...) {
        return nullptr;
    }
}

int TEXTIO_GetValue(SettingsFile file, const char *section, const char *key, char *dest, int capacity) {
    TextFile *text = Live(file);
    if (!text || !section || !key || !dest || capacity < 1) return 0;
    try {
        std::string_view value;
        if (!text->document || !text->document->FindValue(section, key, &value)) return 0;  // may build an index
        CopyOut(value, dest, capacity);
        return 1;
    } catch (...) {
        return 0;
    }
}

int TEXTIO_SetValue(SettingsFile file, const char *section, const char *key, const char *value) {
    TextFile *text = Live(file);
    if (!text || !section || !key || !value) return 0;
    try {
        return text->document ? text->document->SetValue(section, key, value) : 0;
    } catch (...) {
        return 0;
    }
}

int TEXTIO_AddSection(SettingsFile file, const char *section) {
    TextFile *text = Live(file);
    if (!text || !section) return 0;
    try {
        return text->Edit().AddSection(section);
    } catch (...) {
        return 0;
    }
}

int TEXTIO_AddKey(SettingsFile file, const char *section, const char *key, const char *value) {
    TextFile *text = Live(file);
    if (!text || !section || !key || !value) return 0;
    try {
        return text->Edit().AddKey(section, key, value);
    } catch (...) {
        return 0;
    }
}

int TEXTIO_WriteFile(SettingsFile file, int flags) {
    TextFile *text = Live(file);
    if (!text || flags != 0) return 0;
    if (!text->document || !text->document->changed())
        return 1;  // no rewrite, and no empty file for a plugin that stored nothing
    try {
        if (!zqdatamgr::ReplaceFileContents(text->path, text->document->Serialize(), &text->identity)) return 0;
    } catch (...) {
        return 0;
    }
    text->document->MarkSaved();
    return 1;
}

int TEXTIO_EnumEntries(SettingsFile file, const char *section, TEXTIO_EntryFunc func, void *user) {
    TextFile *text = Live(file);
    if (!text || !func || !text->document) return 0;
    try {
        std::string_view wanted = section != nullptr ? section : "";
        std::size_t visited = text->document->ForEachEntry(
            section != nullptr ? &wanted : nullptr,
            [&](std::string_view in, std::string_view key, std::string_view value) {
                return func(std::string(in).c_str(), std::string(key).c_str(), std::string(value).c_str(), user) != 0;
            });
        return visited > INT_MAX ? INT_MAX : static_cast<int>(visited);
    } catch (...) {
        return 0;
    }
}

void TEXTIO_FreeTextFile(SettingsFile file) {
    TextFile *text = Live(file);
    if (!text) return;
    text->tag = 0;
    delete text;
}
