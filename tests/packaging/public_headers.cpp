// The same checks compiled as C++: each header's extern "C" guard must give
// the C names, or this does not link. The header-only C++ layer comes along,
// so that it too compiles under -pedantic with warnings as errors.
#include <zqpluginmgr.hpp>

#include "public_headers.c"

// Its inline functions are compiled only when used.
[[maybe_unused]] static std::size_t CountThroughTheCppLayer() { return zq::plugins().size(); }
