// What reading one settings file costs the process: peak resident memory and
// time for a 16 MB file of a given shape, one shape per process, so that the
// peak is that file's alone. The first look-up after the read is measured
// too, since it builds the index of the section it looks in.
//
//   zqbench_settings_memory <shape> <scratch folder>
//
// Shapes (16,000,000 bytes each, under the 16 MiB cap):
//   short     4,000,000 lines "k=v" in the lines before any header
//   long      4,000 lines of one key with a 3,996-byte line each
//   empty     16,000,000 bare line feeds
//   keys      1,777,777 distinct keys "k%06x=" in one section
//   sections  2,000,000 distinct section headers "[%05x]"
// The figures are the process's peak resident memory after the read and
// after the look-up, less its peak before the read, as a multiple of the
// file's size.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "peak_memory.h"
#include "zqdatamgr.h"

namespace {

constexpr std::size_t kFileBytes = 16000000;

std::string Hex(std::size_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*zx", width, value);
    return text;
}

// Lines written until the file would pass kFileBytes; the rest is filled
// with line feeds, so that every shape has the same size.
void WriteShape(std::ofstream &file, const std::string &shape) {
    std::size_t written = 0;
    auto put = [&](const std::string &line) {
        if (written + line.size() > kFileBytes) return false;
        file << line;
        written += line.size();
        return true;
    };
    if (shape == "keys") put("[s]\n");
    for (std::size_t i = 0;; ++i) {
        bool more = true;
        if (shape == "short") more = put("k=v\n");
        else if (shape == "long") more = put("k=" + std::string(3996 - 3, 'v') + "\n");
        else if (shape == "keys") more = put("k" + Hex(i, 6) + "=\n");
        else if (shape == "sections") more = put("[" + Hex(i, 5) + "]\n");
        else more = false;
        if (!more) break;
    }
    while (written < kFileBytes) put("\n");
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's processor time, which a busy machine does not inflate.
double CpuSecondsSince(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

double Ratio(long peak_kib, long before_kib) {
    return static_cast<double>(peak_kib - before_kib) * 1024.0 / static_cast<double>(kFileBytes);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zqbench_settings_memory <short|long|empty|keys|sections> <scratch folder>\n");
        return 2;
    }
    std::string shape = argv[1], path = std::string(argv[2]) + "/memory-" + shape + ".ini";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        WriteShape(file, shape);
    }
    long before = zqbench::PeakResidentKiB();
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpu_start = std::clock();
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    double read_seconds = SecondsSince(start), read_cpu = CpuSecondsSince(cpu_start);
    long read_peak = zqbench::PeakResidentKiB();
    char value[8] = "";
    start = std::chrono::steady_clock::now();
    cpu_start = std::clock();
    const char *section = shape == "keys" ? "s" : shape == "sections" ? "1e847" : "";
    const char *key = shape == "keys" ? "k1b2000" : "k";
    int found = file != nullptr ? TEXTIO_GetValue(file, section, key, value, sizeof value) : 0;
    double lookup_seconds = SecondsSince(start), lookup_cpu = CpuSecondsSince(cpu_start);
    long lookup_peak = zqbench::PeakResidentKiB();
    std::printf(
        "%-8s bytes=%zu read=%d read_s=%.3f read_cpu_s=%.3f read_ratio=%.2f lookup_found=%d lookup_s=%.3f "
        "lookup_cpu_s=%.3f lookup_ratio=%.2f peak_kib=%ld\n",
        shape.c_str(), kFileBytes, file != nullptr ? 1 : 0, read_seconds, read_cpu, Ratio(read_peak, before), found,
        lookup_seconds, lookup_cpu, Ratio(lookup_peak, before), lookup_peak);
    bool read = file != nullptr;
    if (read) TEXTIO_FreeTextFile(file);
    std::remove(path.c_str());
    return read ? 0 : 1;
}
