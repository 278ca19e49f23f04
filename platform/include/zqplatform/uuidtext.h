// UUID text: is a string the standard 36-character textual form of a UUID?
#pragma once

namespace zqplatform {

// 0 when text is 8-4-4-4-12 hexadecimal digits separated by '-', nothing
// before or after; nonzero otherwise (also for NULL).
int UuidFromString(const char *text);

}  // namespace zqplatform
