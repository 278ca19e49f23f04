// The start-up scan of the plugin directory (PIMGR_Init).
#pragma once

// Whether a scan is loading its files: loads made meanwhile (the scan's own,
// and those its plugins or the host start) share the scan's probe helper.
bool ScanUnderWay();
