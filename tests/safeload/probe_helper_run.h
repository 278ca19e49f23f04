// The probe helper as the probe tests start it: the real one, with each start
// noted in a file the test reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "journal_host_run.h"
#include "scratch_dir.h"
#include "zqtest.h"

// POSIX: a script that notes the start and its process number, then is the
// real helper (the same process). Built with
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
        zqtest::WriteFile(path_, "#!/bin/sh\necho started $$ >> '" + log_ + "'\n" +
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

// Writes each file into the tree, or into the named directory of it; their
// paths, in order.
template <std::size_t N>
std::vector<std::string> WriteIntoTree(const zqtest::ScratchDir &tree, const Harmful (&files)[N],
                                       const std::string &directory = "") {
    const std::string into = directory.empty() ? tree.Str() : tree.Str() + "/" + directory;
    std::filesystem::create_directories(into);
    std::vector<std::string> paths;
    for (const Harmful &file : files) {
        paths.push_back(into + "/" + file.name);
        zqtest::WriteFile(paths.back(), file.bytes);
    }
    return paths;
}

// Two starts beside files that are refused before they run: each start
// loads the good plugin, says each of the files could not be opened, and
// quarantines none of them.
inline void ExpectRefusedAtEveryStart(const std::string &journal, const zqtest::ScratchDir &tree,
                                      const CountedHelper &helper, const std::string &good,
                                      const std::vector<std::string> &refused) {
    for (int start = 0; start < 2; ++start) {
        Host host = RunHostWith(journal, tree.Str(), {helper.Option()});
        EXPECT_TRUE(host.Finished()) << host.output;
        EXPECT_TRUE(host.Says(Loaded(good))) << host.output;
        for (const std::string &path : refused) {
            EXPECT_TRUE(host.Says("[2] Could not open plugin <" + path + ">.")) << host.output;
            EXPECT_FALSE(host.Says("quarantined " + path)) << host.output;
        }
    }
}
