// What the pre-check tests read of a load: its outcome and detail, as the
// load observer reports them, and whether a fixture's constructor ever ran.
#pragma once

#include <string>

#include "zqpluginmgr.h"

namespace load_outcome {

inline int g_outcome = -1;
inline std::string g_detail;

// A load observer keeping the outcome of the last load that ended.
inline void RememberOutcome(const PIMGR_LoadEvent *event, void *) {
    if (event->kind != PIMGR_EVENT_LOAD_END) return;
    g_outcome = event->outcome;
    g_detail = event->detail != nullptr ? event->detail : "";
}

// Every fixture's constructor publishes "constructed:<tag>".
inline bool WasMapped(const char *tag) {
    void *mark = nullptr;
    return VI_QueryInterface((std::string("constructed:") + tag).c_str(), &mark) != 0;
}

}  // namespace load_outcome
