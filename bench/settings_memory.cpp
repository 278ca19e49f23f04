// What reading one settings file costs the process: peak resident memory and
// time for a 16 MB file of a given shape, one shape per process, so that the
// peak is that file's alone.
//
//   zqbench_settings_memory <short|long|empty> <scratch folder>
//
// short: 4,000,000 lines "k=v" in one section (16,000,000 bytes); long: 4,000
// lines of a 3,996-byte value each; empty: 16,000,000 bare line feeds. The
// file is written first; the figures printed cover only the read
// (TEXTIO_ReadFile), and the baseline is the process's peak before it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "peak_memory.h"
#include "zqdatamgr.h"

namespace {

constexpr std::size_t kFileBytes = 16000000;

void WriteShape(const std::string &path, const std::string &shape) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (shape == "short") {
        for (std::size_t i = 0; i < kFileBytes / 4; ++i) file << "k=v\n";
    } else if (shape == "long") {
        std::string line = "k=" + std::string(3996 - 3, 'v') + "\n";
        for (std::size_t i = 0; i < kFileBytes / line.size(); ++i) file << line;
    } else {
        std::string block(4000, '\n');
        for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) file << block;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zqbench_settings_memory <short|long|empty> <scratch folder>\n");
        return 2;
    }
    std::string shape = argv[1], path = std::string(argv[2]) + "/memory-" + shape + ".ini";
    WriteShape(path, shape);
    long before = zqbench::PeakResidentKiB();
    auto start = std::chrono::steady_clock::now();
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = zqbench::PeakResidentKiB();
    char value[8] = "";
    if (file != nullptr) TEXTIO_GetValue(file, "", "k", value, sizeof value);
    int read_ok = file != nullptr ? 1 : 0;
    std::printf("%s file_bytes=%zu read_ok=%d seconds=%.3f peak_kib=%ld baseline_kib=%ld ratio=%.2f\n", shape.c_str(),
                kFileBytes, read_ok, seconds, peak, before,
                static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kFileBytes));
    if (file != nullptr) TEXTIO_FreeTextFile(file);
    std::remove(path.c_str());
    return read_ok ? 0 : 1;
}
