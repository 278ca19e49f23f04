// The probe helper as the probe tests start it: the real one, with each start
// noted in a file the test reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "scratch_dir.h"
#include "zqtest.h"

// POSIX: a script that notes the start, then is the real helper. Built with
// AddressSanitizer, the helper would catch a crash itself, report it
// (slowly) and exit with status 1: it is told to leave the signals alone, as
// a helper built without it does. Windows: counted_probe.exe, which notes the
// start in the file ZQ_PROBE_START_LOG names and runs zqprobe.exe beside it.
class CountedHelper {
public:
    explicit CountedHelper(const zqtest::ScratchDir &dir) : log_(dir.Str() + "/starts") {
        zqtest::WriteFile(log_, "");
#if defined(_WIN32)
        path_ = std::filesystem::absolute(ZQ_COUNTED_PROBE).string();
        SetEnvironmentVariableA("ZQ_PROBE_START_LOG", log_.c_str());
#else
        path_ = dir.Str() + "/helper.sh";
        zqtest::WriteFile(path_, "#!/bin/sh\necho started >> '" + log_ + "'\n" +
                                     "ASAN_OPTIONS=\"$ASAN_OPTIONS:handle_segv=0:handle_sigbus=0:handle_abort=0\" " +
                                     "exec '" ZQ_PROBE_HELPER_BUILT "' \"$@\"\n");
        chmod(path_.c_str(), 0755);
#endif
    }
    std::string Option() const { return "probe=" + path_; }
    std::size_t Starts() const {
        std::string log = zqtest::ReadFile(log_);
        std::size_t count = 0;
        for (std::size_t at = log.find("started"); at != std::string::npos; at = log.find("started", at + 1)) ++count;
        return count;
    }

private:
    std::string path_, log_;
};

// What the observer says of a file the probe crashed on: the signal on
// POSIX; on Windows the exception code that a fail-fast ends a process with.
#if defined(_WIN32)
constexpr const char *kCrashedInProbe = "crashed in the probe: exception 0xC0000409";
#else
constexpr const char *kCrashedInProbe = "crashed in the probe: signal 11";
#endif

inline std::string QuarantinedBy(const std::string &path, const std::string &detail) {
    return "quarantined " + path + "\nbecause " + detail;
}

struct Harmful {
    const char *name;  // in the tree
    std::string bytes;
    const char *detail;
};
