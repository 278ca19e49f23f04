// Looking at a path without opening what it names.
#pragma once

namespace zqplatform {

// True only when nothing at all exists at path: no file, no directory, not
// even a dangling symbolic link. Any doubt (a component that is no
// directory, no permission to look) gives false.
bool NothingAtPath(const char *path);

}  // namespace zqplatform
