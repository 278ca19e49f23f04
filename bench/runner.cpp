// Times whole processes side by side. Every round runs each program once, in
// turn, starting with the next one each round, so that noise from other work
// on the machine falls on all of them alike; the medians over the rounds are
// reported. Each program is given the same tree and count and must exit 0 (it
// checks how many plugins it loaded) and print "peak_kib=<n>" (its VmHWM at
// exit).
//
//   zqbench_runner <rounds> <warmup rounds> <root> <count> <label>=<program>...
//
// Prints one tab-separated line per program:
//   label  median_ms  q1_ms  q3_ms  min_ms  median_peak_kib
// and then one line per program and measured round, so that programs can be
// compared round by round (their times in one round share the same noise),
// with the processor time (user and system) the process used beside its wall
// time, since on a busy machine the wall time mostly measures waiting:
//   round  <round>  label  ms  cpu_ms  user_ms  system_ms
// (the last two split the processor time: the program's own and the loader's
// instructions against the kernel's work for its system calls).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Program {
    std::string label;
    std::string path;
    std::vector<double> millis;
    std::vector<double> cpu_millis;
    std::vector<double> user_millis;
    std::vector<double> peak_kib;
};

struct RunResult {
    bool ok;
    double millis;
    double cpu_millis;
    double user_millis;
    double peak_kib;
};

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

double PeakFrom(const std::string &output) {
    std::size_t at = output.find("peak_kib=");
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 9);
}

double Millis(const struct timeval &time) {
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

RunResult RunOnce(const Program &program, const char *root, const char *count) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {false, 0, 0, 0, 0};
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl(program.path.c_str(), program.path.c_str(), root, count, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string output = ReadAll(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return {false, 0, 0, 0, 0};
    double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) std::fprintf(stderr, "%s failed (status %d): %s\n", program.label.c_str(), status, output.c_str());
    double user = Millis(usage.ru_utime);
    return {ok, millis, user + Millis(usage.ru_stime), user, PeakFrom(output)};
}

double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    double at = q * static_cast<double>(values.size() - 1);
    std::size_t low = static_cast<std::size_t>(at);
    std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <rounds> <warmup> <root> <count> <label>=<program>...\n", argv[0]);
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    int warmup = std::atoi(argv[2]);
    std::vector<Program> programs;
    for (int index = 5; index < argc; ++index) {
        const char *equals = std::strchr(argv[index], '=');
        if (equals == nullptr) return 2;
        std::string label(argv[index], static_cast<std::size_t>(equals - argv[index]));
        programs.push_back({label, equals + 1, {}, {}, {}, {}});
    }
    for (int round = 0; round < warmup + rounds; ++round) {
        for (std::size_t turn = 0; turn < programs.size(); ++turn) {
            // The order turns each round, so no program always runs first.
            Program &program = programs[(turn + static_cast<std::size_t>(round)) % programs.size()];
            RunResult result = RunOnce(program, argv[3], argv[4]);
            if (!result.ok) return 1;
            if (round < warmup) continue;
            program.millis.push_back(result.millis);
            program.cpu_millis.push_back(result.cpu_millis);
            program.user_millis.push_back(result.user_millis);
            program.peak_kib.push_back(result.peak_kib);
        }
    }
    for (const Program &program : programs) {
        std::printf("%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.0f\n", program.label.c_str(), Quantile(program.millis, 0.5),
                    Quantile(program.millis, 0.25), Quantile(program.millis, 0.75),
                    *std::min_element(program.millis.begin(), program.millis.end()), Quantile(program.peak_kib, 0.5));
    }
    for (std::size_t round = 0; round < static_cast<std::size_t>(rounds); ++round) {
        for (const Program &program : programs) {
            std::printf("round\t%zu\t%s\t%.3f\t%.3f\t%.3f\t%.3f\n", round, program.label.c_str(), program.millis[round],
                        program.cpu_millis[round], program.user_millis[round],
                        program.cpu_millis[round] - program.user_millis[round]);
        }
    }
    return 0;
}
