// The same checks compiled as C++: each header's extern "C" guard must give
// the C names, or this does not link.
#include "public_headers.c"
