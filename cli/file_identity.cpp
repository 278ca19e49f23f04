/*
 * Reads a plugin's identity from its file and renders it as a line of text, JSON or a verdict.
 * ReadIdentityOf hands TakeIdentity to the manager as a callback, which fills the FileIdentityInfo
 * that the other functions work from. A field can be unknown, known but null, or known with text,
 * and the renderings have to keep the first two apart.
 */
#include "file_identity.h"

#include <zqpluginmgr.h>

namespace pimgr {

namespace {

// The order is fixed: entry i names bit i of exports, and the first four also match the field
// order in WriteJson. Reordering them would put wrong names in the output.
const char *const kSymbolNames[6] = {ZQP_SYMBOL_VENDOR,  ZQP_SYMBOL_NAME, ZQP_SYMBOL_UUID,
                                     ZQP_SYMBOL_VERSION, ZQP_SYMBOL_INIT, ZQP_SYMBOL_EXIT};

// A null text leaves field.text unset, so known alone tells a null value from one that could not
// be determined.
FileIdentityField FieldOf(const char *text, unsigned known, unsigned bit) {
    FileIdentityField field;
    field.known = (known & bit) != 0;
    if (text != nullptr) field.text = text;
    return field;
}

int TakeIdentity(const char *, const PIMGR_FileIdentity *identity, void *user) {
    auto *info = static_cast<FileIdentityInfo *>(user);
    info->vendor = FieldOf(identity->vendor, identity->known, PIMGR_IDENTITY_VENDOR);
    info->name = FieldOf(identity->name, identity->known, PIMGR_IDENTITY_NAME);
    info->uuid = FieldOf(identity->uuid, identity->known, PIMGR_IDENTITY_UUID);
    info->version = FieldOf(identity->version, identity->known, PIMGR_IDENTITY_VERSION);
    info->exports = identity->exports;
    info->format = identity->format != nullptr ? identity->format : "";
    info->loadable = identity->loadable != 0;
    return 1;
}

void AppendShown(std::string *text, const FileIdentityField &field) {
    if (!field.known) *text += '?';
    else if (field.text) *text += *field.text;
    else *text += "(null)";
}

// Unknown and null fields both come out as JSON null here; the "known" array in WriteJson tells
// them apart.
void PutField(JsonWriter *json, const char *key, const FileIdentityField &field) {
    if (field.text) {
        json->Text(key, *field.text);
        return;
    }
    json->Key(key);
    json->Null();
}

}  // namespace

FileIdentityInfo ReadIdentityOf(const std::string &path) {
    FileIdentityInfo info;
    info.read = PIMGR_ReadFileIdentity(path.c_str(), TakeIdentity, &info) != 0;
    return info;
}

// A field known to be null counts as missing too, so true means a successful read with text in all
// four fields.
bool IdentityWhole(const FileIdentityInfo &identity) {
    for (const FileIdentityField *field : {&identity.vendor, &identity.name, &identity.uuid, &identity.version}) {
        if (!field->known || !field->text) return false;
    }
    return identity.read;
}

std::string BuiltFor(const FileIdentityInfo &identity) {
    const std::string &format = identity.format;
    // The machine is the last word. Without a space, rfind gives npos, and adding 1 wraps to 0,
    // which takes the whole string. "PE x86-64" would become "Windows x64".
    std::string machine = format.substr(format.rfind(' ') + 1);
    if (format.rfind("PE", 0) == 0) return "Windows " + (machine == "x86-64" ? std::string("x64") : machine);
    if (format.rfind("ELF", 0) == 0) return "Linux " + machine;
    return format;
}

// An unknown vendor shows as "Name 1.0, ?, uuid", a null one as "Name 1.0, (null), uuid".
std::string IdentitySummary(const FileIdentityInfo &identity) {
    // Appended in place: pimgr list builds one per file.
    std::string summary;
    summary.reserve(96);
    AppendShown(&summary, identity.name);
    summary += ' ';
    AppendShown(&summary, identity.version);
    summary += ", ";
    AppendShown(&summary, identity.vendor);
    summary += ", ";
    AppendShown(&summary, identity.uuid);
    return summary;
}

// With exports 0x2f only bit 4 is clear, so the result is the ZQP_SYMBOL_INIT name alone; with all
// six bits set it is empty.
std::string MissingExports(const FileIdentityInfo &identity) {
    std::string missing;
    for (unsigned index = 0; index < 6; ++index) {
        if ((identity.exports & (1u << index)) != 0) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(kSymbolNames[index]);
    }
    return missing;
}

void WriteJson(JsonWriter *json, const FileIdentityInfo &identity) {
    if (!identity.read) {
        json->Null();
        return;
    }
    json->BeginObject();
    PutField(json, "vendor", identity.vendor);
    PutField(json, "name", identity.name);
    PutField(json, "uuid", identity.uuid);
    PutField(json, "version", identity.version);
    json->Key("known");
    json->BeginArray();
    const FileIdentityField *fields[] = {&identity.vendor, &identity.name, &identity.uuid, &identity.version};
    for (int index = 0; index < 4; ++index) {
        if (fields[index]->known) json->String(kSymbolNames[index]);
    }
    json->EndArray();
    json->Key("exports");
    json->BeginArray();
    for (unsigned index = 0; index < 6; ++index) {
        if ((identity.exports & (1u << index)) != 0) json->String(kSymbolNames[index]);
    }
    json->EndArray();
    json->Key("format");
    json->String(identity.format);
    json->Key("loadable");
    json->Bool(identity.loadable);
    json->EndObject();
}

// One layout for both: what check and info put in their trees is what list writes.
Json ToJson(const FileIdentityInfo &identity) {
    JsonWriter json;
    WriteJson(&json, identity);
    return Json::parse(json.Written());
}

std::optional<Candidate> ForeignFileVerdict(const std::string &path) {
    FileIdentityInfo identity = ReadIdentityOf(path);
    // No verdict when the read failed or the file is loadable: CheckOne then goes on to the
    // quarantine and the load itself.
    if (!identity.read || identity.loadable) return std::nullopt;
    return Candidate{path, PIMGR_OUTCOME_OPEN_FAILED, "built for " + BuiltFor(identity) + ": not loaded here", "", {},
                     {}};
}

std::string FileIdentityLine(const std::string &path) {
    FileIdentityInfo identity = ReadIdentityOf(path);
    // An empty string tells RunCheck to print no identity line.
    if (!identity.read || identity.exports == 0) return "";
    return Visible(path) + ": read from the file: " + Visible(IdentitySummary(identity)) + " (" + identity.format + ")";
}

}  // namespace pimgr
