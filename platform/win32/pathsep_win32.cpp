/*
 * Supplies the backslash as the path separator on Windows, a fixed value.
 */
#include "zqplatform/pathsep.h"

char zqplatform::LoaderSeparator() { return '\\'; }
