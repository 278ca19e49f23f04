// Path separators.
#pragma once

namespace zqplatform {

// The separator the platform's library loader takes: '/' or '\\'.
char LoaderSeparator();

// Turns every from in the NUL-terminated path into to, in place.
inline void ReplaceSeparators(char *path, char from, char to) {
    for (; *path != '\0'; ++path) {
        if (*path == from) *path = to;
    }
}

}  // namespace zqplatform
