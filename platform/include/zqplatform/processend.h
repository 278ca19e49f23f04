// The last moment of a process that ends normally, for what must run after
// every library's finalisers (those of plugins that can never be unloaded
// included).
#pragma once

namespace zqplatform {

// Arranges for action to run once when this process ends normally, after
// every library's finalisers: POSIX, when exit flushes the C library's
// streams, the last thing it does; Windows, when this library is detached,
// after the libraries loaded after it. A later call replaces the action.
// false when it cannot be arranged.
bool CallAtProcessEnd(void (*action)());

}  // namespace zqplatform
