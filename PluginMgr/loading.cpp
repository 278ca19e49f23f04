#include "loading.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "binding.h"
#include "file_identity.h"
#include "journal.h"
#include "manager_state.h"
#include "messages.h"
#include "observer.h"
#include "plugin_list.h"
#include "policy.h"
#include "pool.h"
#include "probe.h"
#include "scan.h"
#include "settings.h"
#include "zqplatform/fileprobe.h"

namespace {

const char *PathForMessages(const char *path) { return path != nullptr ? path : "(null)"; }

// What became of one candidate, for the load observer: the outcome and the
// detail that the messages leave out.
struct LoadReport {
    int outcome = PIMGR_OUTCOME_NONE;
    bool refused_by_reader = false;  // open failed in the export reader, unmapped
    bool has_detail = false;
    char detail[kMessageArea] = "";

    bool Fail(int result, const char *text = nullptr) {
        outcome = result;
        has_detail = text != nullptr;
        if (has_detail) std::snprintf(detail, sizeof detail, "%s", text);
        return false;
    }
    void AddName(const char *name) {
        std::size_t used = std::strlen(detail);
        std::snprintf(detail + used, sizeof detail - used, "%s%s", used == 0 ? "" : ", ", name);
        has_detail = true;
    }
};

// The identity strings as the descriptor holds them, in the file's field order.
constexpr std::pair<char * PluginDescriptor::*, const char *> kIdentityFields[zqplatform::kIdentityFieldCount] = {
    {&PluginDescriptor::vendor, ZQP_SYMBOL_VENDOR},
    {&PluginDescriptor::name, ZQP_SYMBOL_NAME},
    {&PluginDescriptor::uuid, ZQP_SYMBOL_UUID},
    {&PluginDescriptor::version, ZQP_SYMBOL_VERSION},
};

// A file whose pre-check passed and whose four strings it fixes, all non-NULL,
// for this process: decided on before it is mapped. A null pointer may be set
// by the plugin's own code once mapped, so only four strings count.
bool IsWholeIdentity(const zqplatform::ImageIdentity &image) {
    if (!image.loadable) return false;
    for (const zqplatform::IdentityField &field : image.fields) {
        if (field.state != zqplatform::IdentityFieldState::kText) return false;
    }
    return true;
}

bool IdentityReadWhole(const DlibCheckedFile &checked) {
    const zqplatform::CandidateIdentity &identity = checked.identity;
    bool decided = checked.passed || identity.refused_on_identity;
    return decided && identity.read && IsWholeIdentity(identity.image);
}

// The refusals a file's UUID text alone decides; *holder: the registered
// plugin that holds it, when taken.
enum class UuidRefusal { kNone, kInvalid, kTaken };
UuidRefusal RefusalOfUuid(const char *uuid, PluginDescriptor **holder) {
    if (!IsValidUUIDText(uuid)) return UuidRefusal::kInvalid;
    *holder = PIMGR_GetPluginByUUID(uuid);
    return *holder != nullptr ? UuidRefusal::kTaken : UuidRefusal::kNone;
}

// The refusals of DecideOnFileIdentity that need nothing but the identity,
// asked before the export table is read, so that a duplicate costs one read
// of its identity. DecideOnFileIdentity then makes them with their messages.
bool RefusedOnIdentityAlone(const zqplatform::ImageIdentity &image, void *) {
    PluginDescriptor *holder = nullptr;
    return IsWholeIdentity(image) && RefusalOfUuid(image.fields[2].text, &holder) != UuidRefusal::kNone;
}

// What the load read of the file before mapping it, when it did.
struct FileRead {
    bool made = false;   // the pre-check ran here, not in the open
    bool whole = false;  // IdentityReadWhole: the decisions before mapping were made on it
    DlibCheckedFile checked;
};

// What the load learns of the file before binding it, kept in its own frame:
// the open takes it as its arguments.
struct Candidate {
    PolicyFile opened;        // the file the load policy opened, when it did
    FileRead read;            // the pre-check, when made before binding
    bool prechecked = false;  // known to pass the pre-check, from the journal or the probe

    DlibKnownFile Known() const { return {PolicyOpenedFile(opened), read.made ? &read.checked : nullptr, prechecked}; }
};

// Formats stay literal so that no path can ever act as a format.
void ReportMissingItems(const PluginDescriptor *descriptor, const char *path, LoadReport *report) {
    const char *const strings[][2] = {
        {descriptor->vendor, ZQP_SYMBOL_VENDOR},
        {descriptor->name, ZQP_SYMBOL_NAME},
        {descriptor->uuid, ZQP_SYMBOL_UUID},
        {descriptor->version, ZQP_SYMBOL_VERSION},
    };
    report->Fail(PIMGR_OUTCOME_INCOMPLETE);
    for (const auto &entry : strings) {
        if (entry[0] != nullptr) continue;
        ReportError("Missing or invalid symbol <%s> in plugin <%s>.", entry[1], path);
        report->AddName(entry[1]);
    }
    const std::pair<bool, const char *> functions[] = {{descriptor->init == nullptr, ZQP_SYMBOL_INIT},
                                                       {descriptor->exit == nullptr, ZQP_SYMBOL_EXIT}};
    for (const auto &entry : functions) {
        if (!entry.first) continue;
        ReportError("Missing function <%s> in plugin <%s>.", entry.second, path);
        report->AddName(entry.second);
    }
}

// Binds the six names. Reports the reasons; a library that is no plugin at all
// passes silently. The file the policy opened is closed once the open is done.
bool BindSymbols(PluginDescriptor *descriptor, const char *path, Candidate *candidate, LoadReport *report) {
    zqplatform::OpenFailure failure;
    const int bound = BindPlugin(descriptor, candidate->Known(), &failure);
    PolicyReleaseFile(&candidate->opened);
    switch (bound) {
    case BIND_OK: return true;
    case BIND_OPEN_FAILED:
        report->refused_by_reader = failure.refused_by_reader;
        ReportError("Could not open plugin <%s>.", path);
        return report->Fail(PIMGR_OUTCOME_OPEN_FAILED, failure.reason);
    case BIND_INCOMPLETE: ReportMissingItems(descriptor, path, report); return false;
    case BIND_BAD_UUID:
        ReportError("Invalid UUID in plugin <%s>.", path);
        return report->Fail(PIMGR_OUTCOME_BAD_UUID, descriptor->uuid);
    case BIND_NOT_A_PLUGIN: return report->Fail(PIMGR_OUTCOME_NOT_A_PLUGIN);
    default: return report->Fail(PIMGR_OUTCOME_NO_MEMORY);
    }
}

// Of plugins with one UUID text, the first stays registered.
bool RefuseTakenUuid(PluginDescriptor *descriptor, LoadReport *report) {
    PluginDescriptor *holder = PIMGR_GetPluginByUUID(descriptor->uuid);
    if (holder == nullptr) return true;
    ReportError("Plugin already loaded with this UUID.");
    return report->Fail(PIMGR_OUTCOME_DUPLICATE_UUID, holder->file_path);
}

// The decisions before mapping were made on the strings read from the file;
// a plugin whose bound strings differ (its constructor changed them, or the
// file was replaced in between) is not the plugin they were made for.
bool RefuseChangedIdentity(const PluginDescriptor *descriptor, const char *path, const FileRead &read,
                           LoadReport *report) {
    if (!read.whole) return true;
    bool same = true;
    for (int index = 0; index < zqplatform::kIdentityFieldCount; ++index) {
        const char *bound = descriptor->*kIdentityFields[index].first;
        if (bound != nullptr && std::strcmp(bound, read.checked.identity.image.fields[index].text) == 0) continue;
        if (same) report->Fail(PIMGR_OUTCOME_INCOMPLETE);
        same = false;
        ReportError("Symbol <%s> in plugin <%s> changed after the file was read.", kIdentityFields[index].second, path);
        report->AddName(kIdentityFields[index].second);
    }
    return same;
}

bool AskHostToValidate(PluginDescriptor *descriptor, LoadReport *report) {
    ValidationFunc validation = g_manager.validation;
    if (validation == nullptr || validation(descriptor) != 0) return true;
    return report->Fail(PIMGR_OUTCOME_VETOED);
}

bool RunPluginInit(PluginDescriptor *descriptor, const char *path, intptr_t arg1, intptr_t arg2, LoadReport *report) {
    if (CallPluginInit(descriptor, arg1, arg2) != 0) return true;
    ReportError("Plugin <%s> initialization function failed.", path);
    return report->Fail(PIMGR_OUTCOME_INIT_FAILED);
}

bool RunLoadSteps(PluginDescriptor *descriptor, const char *path, intptr_t arg1, intptr_t arg2, Candidate *candidate,
                  LoadReport *report) {
    if (!BindSymbols(descriptor, path, candidate, report)) return false;
    if (!RefuseChangedIdentity(descriptor, path, candidate->read, report)) return false;
    if (!RefuseTakenUuid(descriptor, report)) return false;
    if (!AskHostToValidate(descriptor, report)) return false;
    AttachSettingsFile(descriptor);
    if (!RunPluginInit(descriptor, path, arg1, arg2, report)) return false;
    report->outcome = PIMGR_OUTCOME_LOADED;
    return true;
}

void Announce(bool accepted, const char *path) {
    if (accepted) ReportNotice("Plugin <%s> loaded.", path);
    else ReportError("Plugin <%s> not loaded.", path);
}

}  // namespace

int CallPluginInit(PluginDescriptor *descriptor, intptr_t arg1, intptr_t arg2) {
    if (!IsValidDescriptor(descriptor) || descriptor->init == nullptr) return 0;
    return descriptor->init(descriptor, arg1, arg2);
}

namespace {

// Every message names the path as the caller passed it. The descriptor is
// marked busy for the whole pipeline, so that a validation callback or the
// plugin's own init cannot unload it while its code runs. Returns the
// registered descriptor, or nullptr.
PluginDescriptor *LoadCandidate(const char *path, const char *shown, intptr_t arg1, intptr_t arg2, Candidate *candidate,
                                LoadReport *report) {
    PluginDescriptor *descriptor = CreateDescriptor(path);
    if (descriptor == nullptr) {
        ReportError("Could not allocate descriptor for plugin <%s>.", shown);
        report->Fail(PIMGR_OUTCOME_NO_MEMORY);
        return nullptr;
    }
    descriptor->busy = 1;
    bool accepted = RunLoadSteps(descriptor, shown, arg1, arg2, candidate, report);
    descriptor->busy = 0;
    if (accepted) {
        AppendToPluginList(descriptor);
        return descriptor;
    }
    ReleasePlugin(descriptor);
    return nullptr;
}

// The load policy, before anything of the file is opened; its message
// stands for "not loaded".
bool CheckLoadPolicy(const char *path, const char *shown, PolicyFile *opened, LoadReport *report) {
    char why[kMessageArea];
    if (PolicyAllows(path, opened, why, sizeof why)) return true;
    ReportError("Plugin <%s> not loaded: writable or owned by another user.", shown);
    return report->Fail(PIMGR_OUTCOME_REFUSED_BY_POLICY, why);
}

// A file that a process left unfinished is told in the message of old.
bool Quarantined(const char *shown, const JournalLookup &lookup, LoadReport *report) {
    if (lookup.kind == QuarantineKind::kStoppedTheHost)
        ReportError("Plugin <%s> stopped the host during its last load.", shown);
    else ReportError("Plugin <%s> quarantined: %s.", shown, lookup.reason);
    return report->Fail(PIMGR_OUTCOME_QUARANTINED, lookup.reason);
}

// A file the journal does not know goes to the helper first. One that harms
// the helper is quarantined and never mapped here; one the helper found no
// plugin is passed over as the host would; one the loader refused there is
// refused here too, and remembered as the export reader's refusals are; one
// the helper could not test is not mapped here either (the probe fails
// closed); one that changed while it was probed is not the file probed, and
// is left alone. One the helper bound has passed the pre-check there
// (*prechecked). One that passed the pre-check here (checked) is not read
// again there.
bool ProbeStep(const char *path, const char *shown, const JournalLookup &lookup, bool checked, LoadReport *report,
               bool *prechecked) {
    char detail[kMessageArea];
    ProbeOutcome outcome = ProbeFile(path, checked, detail, sizeof detail);
    *prechecked = outcome == ProbeOutcome::kBound;
    switch (outcome) {
    case ProbeOutcome::kHarmful:
        JournalQuarantine(path, lookup.identity, detail);
        ReportError("Plugin <%s> %s.", shown, detail);
        return report->Fail(PIMGR_OUTCOME_QUARANTINED, detail);
    case ProbeOutcome::kNotAPlugin:
        JournalRemember(path, lookup, PIMGR_OUTCOME_NOT_A_PLUGIN);
        return report->Fail(PIMGR_OUTCOME_NOT_A_PLUGIN);
    case ProbeOutcome::kRefused:
        JournalRememberRefused(lookup);
        ReportError("Could not open plugin <%s>.", shown);
        return report->Fail(PIMGR_OUTCOME_OPEN_FAILED, detail);
    case ProbeOutcome::kNotProbed:
        ReportError("Plugin <%s> not loaded: it could not be probed.", shown);
        return report->Fail(PIMGR_OUTCOME_REFUSED_BY_POLICY, detail);
    default: break;
    }
    JournalLookup again = JournalLookUp(path);
    if (again.verdict == JournalVerdict::kNoJournal || !SameIdentity(again.identity, lookup.identity)) {
        ReportError("Could not open plugin <%s>.", shown);
        return report->Fail(PIMGR_OUTCOME_OPEN_FAILED, "changed while it was probed");
    }
    return true;
}

// The checks that need the plugin's identity, made on the one its file
// fixes, with the messages and outcomes they have after binding; then the
// host's own choice.
bool DecideOnFileIdentity(const char *path, const char *shown, const zqplatform::ImageIdentity &image,
                          LoadReport *report) {
    const char *uuid = image.fields[2].text;
    PluginDescriptor *holder = nullptr;
    switch (RefusalOfUuid(uuid, &holder)) {
    case UuidRefusal::kInvalid:
        ReportError("Invalid UUID in plugin <%s>.", shown);
        return report->Fail(PIMGR_OUTCOME_BAD_UUID, uuid);
    case UuidRefusal::kTaken:
        ReportError("Plugin already loaded with this UUID.");
        return report->Fail(PIMGR_OUTCOME_DUPLICATE_UUID, holder->file_path);
    case UuidRefusal::kNone: break;
    }
    PIMGR_CandidateFunc choose = g_manager.candidate.func;
    if (choose == nullptr) return true;
    PIMGR_FileIdentity identity;
    ToFileIdentity(image, &identity);
    if (choose(path, &identity, g_manager.candidate.user) != 0) return true;
    return report->Fail(PIMGR_OUTCOME_VETOED, "before loading");
}

// The pre-check, made here so that the file is read once, before anything
// is mapped or probed: a plugin its file names whole is decided on now. A
// file decided here is no journal step and leaves the journal as it was
// (it was neither mapped nor probed: nothing is known of how it would load).
bool ReadStep(const char *path, const char *shown, Candidate *candidate, LoadReport *report) {
    FileRead *read = &candidate->read;
    const zqplatform::IdentityGate gate = {RefusedOnIdentityAlone, nullptr};
    DLIB_CheckFile(path, PolicyOpenedFile(candidate->opened), &read->checked, &gate);
    read->made = true;
    read->whole = IdentityReadWhole(read->checked);
    if (!read->whole || DecideOnFileIdentity(path, shown, read->checked.identity.image, report)) return true;
    PolicyReleaseFile(&candidate->opened);
    return false;
}

// The crash journal's word, before anything of the file is opened: one look
// at the file decides whether it is quarantined, known, or new. A file it
// knows as a clean plugin is not read again unless the host chooses among
// candidates.
// candidate->prechecked: the file is known to pass the pre-check, here or in
// the probe.
bool JournalStep(const char *path, const char *shown, JournalLookup *lookup, Candidate *candidate, LoadReport *report) {
    *lookup = JournalLookUp(path);
    candidate->prechecked = lookup->verdict == JournalVerdict::kKnownPlugin;
    switch (lookup->verdict) {
    case JournalVerdict::kQuarantined: return Quarantined(shown, *lookup, report);
    case JournalVerdict::kKnownNotAPlugin: return report->Fail(PIMGR_OUTCOME_NOT_A_PLUGIN);
    case JournalVerdict::kKnownPlugin:
        return g_manager.candidate.func == nullptr || ReadStep(path, shown, candidate, report);
    case JournalVerdict::kUnknown: {
        if (!ReadStep(path, shown, candidate, report)) return false;
        bool checked_here = candidate->read.made && candidate->read.checked.passed;
        return !PolicyProbesNewFiles() || ProbeStep(path, shown, *lookup, checked_here, report, &candidate->prechecked);
    }
    default: return ReadStep(path, shown, candidate, report);
    }
}

// Outside a scan, a helper started for this one file ends with its load.
void EndProbeOutsideScan() {
    if (!ScanUnderWay()) EndProbeSession();
}

}  // namespace

int LoadPluginFile(const char *path, intptr_t arg1, intptr_t arg2) {
    const char *shown = PathForMessages(path);
    NotifyLoadStart(shown);
    LoadReport report;
    PluginDescriptor *loaded = nullptr;
    JournalLookup lookup;
    Candidate candidate;
    if (CheckLoadPolicy(path, shown, &candidate.opened, &report) &&
        JournalStep(path, shown, &lookup, &candidate, &report)) {
        JournalStepRecord step;
        JournalBeginLoad(path, lookup, &step);
        loaded = LoadCandidate(path, shown, arg1, arg2, &candidate, &report);
        JournalEndStep(&step);
        if (report.refused_by_reader) JournalRememberRefused(lookup);
        else JournalRemember(path, lookup, report.outcome, &step);
    }
    PolicyReleaseFile(&candidate.opened);  // when no open took it
    EndProbeOutsideScan();
    bool announced = report.outcome == PIMGR_OUTCOME_NOT_A_PLUGIN || report.outcome == PIMGR_OUTCOME_REFUSED_BY_POLICY;
    if (!announced) Announce(loaded != nullptr, shown);
    // The message reporter may have unloaded it meanwhile.
    PluginDescriptor *listed = IsValidDescriptor(loaded) ? loaded : nullptr;
    NotifyLoadEnd(shown, report.outcome, report.has_detail ? report.detail : nullptr, listed);
    return loaded != nullptr ? 1 : 0;
}

extern "C" {

int PIMGR_LoadByName(const char *path) { return LoadPluginFile(path, 0, 0); }

void PIMGR_RegisterValidationFunc(ValidationFunc func) { g_manager.validation = func; }

void PIMGR_RegisterCandidateFunc(PIMGR_CandidateFunc func, void *user) {
    g_manager.candidate.func = func;
    g_manager.candidate.user = func != nullptr ? user : nullptr;
}

}  // extern "C"
