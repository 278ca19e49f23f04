// Path separators.
#pragma once

namespace zqplatform {

// The separator the platform's library loader takes: '/' or '\\'.
char LoaderSeparator();

}  // namespace zqplatform
