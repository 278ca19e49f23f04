// What a plugin file says of itself, read from its bytes through
// PIMGR_ReadFileIdentity: no code of it runs and nothing is mapped, so that
// pimgr can show a file of another platform too.
#ifndef PIMGR_FILE_IDENTITY_H
#define PIMGR_FILE_IDENTITY_H

#include <optional>
#include <string>

#include "outcomes.h"
#include "report.h"

namespace pimgr {

struct FileIdentityField {
    bool known = false;               // the file fixes it (a null pointer included)
    std::optional<std::string> text;  // the string; nullopt when null or not known
};

struct FileIdentityInfo {
    bool read = false;  // a library of a format the reader knows
    FileIdentityField vendor, name, uuid, version;
    unsigned exports = 0;  // bit i: the i-th of the six plugin names, in the header's order
    std::string format;    // "ELF 64-bit x86-64", "PE32+ x86-64", ...
    bool loadable = false;
};

FileIdentityInfo ReadIdentityOf(const std::string &path);

// Four strings fixed by the file, none of them NULL: what the manager decides
// on before mapping a loadable file.
bool IdentityWhole(const FileIdentityInfo &identity);

// "Windows x64", "Linux x86-64": the platform a file is built for, from its format.
std::string BuiltFor(const FileIdentityInfo &identity);

// "name version, vendor, uuid": "?" for a field the file does not fix,
// "(null)" for a null pointer.
std::string IdentitySummary(const FileIdentityInfo &identity);

// The six plugin names the file does not export, comma-separated.
std::string MissingExports(const FileIdentityInfo &identity);

// { "vendor", "name", "uuid", "version" (null when not a string), "known":
// [field names], "exports": [symbol names], "format", "loadable" }, or null
// when the file was not read.
void WriteJson(JsonWriter *json, const FileIdentityInfo &identity);
// The same as a value, for a document built as a tree.
Json ToJson(const FileIdentityInfo &identity);

// For check and info: the verdict on a file that this process cannot load
// (built for another platform), given without mapping it; nullopt for any
// other file. The outcome is the manager's for a file its loader refuses.
std::optional<Candidate> ForeignFileVerdict(const std::string &path);

// "<path>: read from the file: <summary> (<format>)", check's first line on a
// file; empty for a file that is no library the reader knows or exports none
// of the six names.
std::string FileIdentityLine(const std::string &path);

}  // namespace pimgr

#endif
