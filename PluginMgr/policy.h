// The load policy, checked before a candidate is opened.
#pragma once

#include <cstddef>

// 1 when the policy lets path be opened; 0 with why filled in (the rule it broke).
int PolicyAllows(const char *path, char *why, std::size_t capacity);
// The directory a scan starts from: the trust check walks from the
// candidate's directory up to it. nullptr outside a scan.
void SetPolicyScanRoot(const char *directory);
// Whether files the crash journal does not know go to the probe first.
bool PolicyProbesNewFiles();
