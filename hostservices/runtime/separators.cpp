// Separator fixing for paths handed to the platform.
#include "zqplatform/pathsep.h"
#include "zqruntime.h"

extern "C" void FILE_FixSeparator(char *path, int mode) {
    if (path == nullptr) return;
    const char wanted = mode == 1 ? zqplatform::LoaderSeparator() : '/';
    const char other = wanted == '/' ? '\\' : '/';
    zqplatform::ReplaceSeparators(path, other, wanted);
}
