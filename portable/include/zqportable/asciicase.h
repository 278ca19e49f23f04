// ASCII letter case, the only case that settings names, search masks and the
// plugin-file extension compare without: every other byte (UTF-8 included)
// stays as it is, whatever the locale.
#pragma once

namespace zqplatform {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace zqplatform
