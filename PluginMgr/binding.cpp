// Binding: reads the plugin's six symbols into its descriptor.
#include "binding.h"

#include <cstring>

#include "zqplatform/dynlib.h"
#include "zqplatform/uuidtext.h"
#include "zqportable/pluginsymbols.h"

namespace {

// The identity strings, in the order they are read and counted.
struct DataSymbol {
    const char *name;
    char *PluginDescriptor::*field;
};

constexpr DataSymbol kDataSymbols[zqplatform::kIdentitySymbolCount] = {
    {zqplatform::kPluginSymbols[0], &PluginDescriptor::vendor},
    {zqplatform::kPluginSymbols[1], &PluginDescriptor::name},
    {zqplatform::kPluginSymbols[2], &PluginDescriptor::uuid},
    {zqplatform::kPluginSymbols[3], &PluginDescriptor::version},
};

// A data symbol is a variable holding a pointer to the string; it counts as
// found even when that pointer is null. The variable and its string must lie
// in the plugin's own readable data, the string ended there, before anything
// reads them: a damaged file can point either anywhere. One that does not
// counts as missing, and is named so.
int CopyIdentityStrings(PluginDescriptor *descriptor, void *const addresses[]) {
    void *module = DLIB_GetModule(descriptor->library);
    int found = 0;
    for (int index = 0; index < zqplatform::kIdentitySymbolCount; ++index) {
        const char *text = nullptr;
        if (!zqplatform::ReadIdentityString(module, addresses[index], &text)) continue;
        SetOwnedString(&(descriptor->*kDataSymbols[index].field), text);
        ++found;
    }
    return found;
}

template <typename Function>
Function AsFunction(void *address) {
    return reinterpret_cast<Function>(address);
}

}  // namespace

int IsValidUUIDText(const char *text) {
    if (text == nullptr || text[0] == '\0') return 0;
    return zqplatform::UuidFromString(text) == 0 ? 1 : 0;
}

int BindPlugin(PluginDescriptor *descriptor) {
    zqplatform::OpenFailure failure;
    return BindPlugin(descriptor, DlibKnownFile{}, &failure);
}

int BindPlugin(PluginDescriptor *descriptor, const DlibKnownFile &known, zqplatform::OpenFailure *failure) {
    *failure = {false, false, ""};
    if (descriptor == nullptr) return BIND_NO_DESCRIPTOR;
    descriptor->library = DLIB_OpenFile(descriptor->file_path, known, failure);
    if (descriptor->library == nullptr) return failure->none_of_the_names ? BIND_NOT_A_PLUGIN : BIND_OPEN_FAILED;

    void *data[zqplatform::kIdentitySymbolCount];
    for (int index = 0; index < zqplatform::kIdentitySymbolCount; ++index)
        data[index] = DLIB_GetSymbol(descriptor->library, kDataSymbols[index].name);
    void *init = DLIB_GetSymbol(descriptor->library, ZQP_SYMBOL_INIT);
    void *exit = DLIB_GetSymbol(descriptor->library, ZQP_SYMBOL_EXIT);
    descriptor->init = AsFunction<PluginInitFunc>(init);
    descriptor->exit = AsFunction<PluginExitFunc>(exit);

    int found = CopyIdentityStrings(descriptor, data) + (init != nullptr) + (exit != nullptr);
    if (found == 0) return BIND_NOT_A_PLUGIN;
    if (found < 6) return BIND_INCOMPLETE;
    if (!IsValidUUIDText(descriptor->uuid)) return BIND_BAD_UUID;
    return BIND_OK;
}

void ReleaseBinding(PluginDescriptor *descriptor) {
    if (!IsValidDescriptor(descriptor)) return;
    if (descriptor->library != nullptr) {
        DLIB_Close(descriptor->library);
        descriptor->library = nullptr;
    }
    descriptor->init = nullptr;
    descriptor->exit = nullptr;
}
