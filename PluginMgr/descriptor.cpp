/*
 * Creates a plugin's descriptor, checks that a pointer is a live one, and tears it down. The
 * descriptor owns pool copies of its strings: SetOwnedString puts them in and CopyOutString hands
 * their text out to caller buffers. Liveness rests on the record marks, set at creation and marked
 * dead as the first act of destruction. The release steps that test them must therefore run before
 * DestroyDescriptor, as they do in ReleasePlugin.
 */
#include "descriptor.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "binding.h"
#include "pool.h"
#include "records.h"

static_assert(offsetof(PluginDescriptor, tag) == 0, "the tag leads the record");
// With 8-byte pointers the 4-byte tag is followed by 4 bytes of padding, which puts self at offset
// 8.
static_assert(offsetof(PluginDescriptor, self) == sizeof(void *), "the self pointer follows the tag");
static_assert(offsetof(PluginDescriptor, name) < offsetof(PluginDescriptor, library), "fields keep their order");

int IsValidDescriptor(const void *pointer) { return IsLiveRecord<PluginDescriptor>(pointer, kTagDescriptor); }

PluginDescriptor *CreateDescriptor(const char *path) {
    auto *descriptor = static_cast<PluginDescriptor *>(PoolAllocZ(sizeof(PluginDescriptor)));
    if (descriptor == nullptr) return nullptr;
    MarkRecordLive(descriptor, kTagDescriptor);
    // If this copy fails, the descriptor is still returned with a null file_path, and
    // DLIB_OpenFile later refuses it with "no path".
    SetOwnedString(&descriptor->file_path, path);
    return descriptor;
}

void SetOwnedString(char **field, const char *source) {
    // The old string is freed before source is read, so source must not point into it.
    PoolFree(*field);
    *field = nullptr;
    if (source == nullptr) return;
    std::size_t length = std::strlen(source);
    auto *copy = static_cast<char *>(PoolAllocZ(length + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, source, length + 1);
    *field = copy;
}

int CopyOutString(const char *source, char *buffer, int size) {
    if (source == nullptr || buffer == nullptr || source[0] == '\0' || size < 1) return 0;
    std::size_t room = static_cast<std::size_t>(size) - 1;
    // Example: "plugin" with a size of 4 leaves room for 3, so "plu" is copied and the fill below
    // writes the one remaining byte, the terminator. Since length is at most size - 1, at least
    // one zero is always written.
    std::size_t length = strnlen(source, room);
    std::memcpy(buffer, source, length);
    std::memset(buffer + length, 0, static_cast<std::size_t>(size) - length);
    return 1;
}

void ReleaseSettingsFile(PluginDescriptor *descriptor) {
    if (!IsValidDescriptor(descriptor) || descriptor->settings == nullptr) return;
    TEXTIO_FreeTextFile(descriptor->settings);
    descriptor->settings = nullptr;
}

void DestroyDescriptor(PluginDescriptor *descriptor) {
    if (!IsValidDescriptor(descriptor)) return;
    // From here on the release functions would refuse this descriptor, so an open library or
    // settings file must already be gone; neither is released below.
    MarkRecordDead(descriptor);
    for (char **field : {&descriptor->name, &descriptor->vendor, &descriptor->uuid, &descriptor->version,
                         &descriptor->file_path, &descriptor->help_file}) {
        SetOwnedString(field, nullptr);
    }
    if (descriptor->properties != nullptr) {
        ZQPROP_FreeList(descriptor->properties);
        descriptor->properties = nullptr;
    }
    PoolFree(descriptor);
}

void ReleasePlugin(PluginDescriptor *descriptor) {
    ReleaseBinding(descriptor);
    ReleaseSettingsFile(descriptor);
    DestroyDescriptor(descriptor);
}
