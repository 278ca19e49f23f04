/* How fixture plugins tell a test what happened to them: the test publishes
 * a FixtureRecorder under FIXTURE_RECORDER_INTERFACE, and each fixture's
 * entry points call it with the fixture's tag. */
#ifndef FIXTURE_RECORDER_H
#define FIXTURE_RECORDER_H

#include "zqpluginmgr.h"

#define FIXTURE_RECORDER_INTERFACE "FixtureRecorderInterface"
/* A path (a NUL-terminated string) that a FIX_NESTED_LOAD fixture loads just
 * before it crashes. */
#define FIXTURE_NESTED_LOAD_INTERFACE "FixtureNestedLoad"
/* The directory (a NUL-terminated path) where FIX_MARKER fixtures leave their mark. */
#define FIXTURE_MARKER_DIR_INTERFACE "FixtureMarkerDir"

typedef struct FixtureRecorder {
    /* Its result is and-ed with the fixture's own init result. */
    int (*Init)(const char *tag, PluginDescriptor *self, intptr_t arg1, intptr_t arg2);
    void (*Exit)(const char *tag, PluginDescriptor *self);
} FixtureRecorder;

#endif
