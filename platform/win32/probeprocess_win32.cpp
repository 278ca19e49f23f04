// The probe helper on Windows is not there yet: no program is runnable as
// one, so PIMGR_SetProbeHelper answers 0 and the load policy refuses the
// probe flag, and a host loads as without it.
#include "zqplatform/probeprocess.h"

bool zqplatform::IsRunnableProgram(const char *) { return false; }

zqplatform::ProbeProcess *zqplatform::StartProbeProcess(const char *) { return nullptr; }

zqplatform::ProbeResult zqplatform::ProbeWithProcess(ProbeProcess *, const char *, unsigned) {
    return ProbeResult{ProbeEnd::kExited, -1, 0};
}

void zqplatform::StopProbeProcess(ProbeProcess *) {}
