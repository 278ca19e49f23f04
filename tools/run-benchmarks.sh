#!/usr/bin/env bash
# Runs every benchmark from a fresh machine and writes bench/RESULTS.md:
#   1. start-up scan and shutdown, whole processes: ours, the floor and the
#      Boost.DLL peer on trees of 100, 1,000 and 5,000 plugins, side by side
#      (interleaved rounds, medians), with peak memory; hyperfine cross-checks
#      N = 1,000;
#   2. the settings service against inih and SimpleIni (Google Benchmark);
#   3. the find operations with 1,000 registered plugins (Google Benchmark).
# Installs what it needs with apt-get when missing; builds in build/bench
# (Release). Not part of the test command. About 5-10 minutes on 2 cores.
#
# Environment: ZQ_BENCH_QUICK=1 for a short smoke run (fewer rounds).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ZQ_PACKAGES=(cmake g++ make pkg-config libbenchmark-dev libboost-dev libboost-filesystem-dev
             libinih-dev libsimpleini-dev hyperfine)
BUILD=$ZQ_ROOT/build/bench
WORK=$BUILD/work
RESULTS=$ZQ_ROOT/bench/RESULTS.md
SIZES=(100 1000 5000)
if [ "${ZQ_BENCH_QUICK:-0}" = 1 ]; then
    ROUNDS=(3 3 2); GB_TIME=0.02; GB_REPS=1
else
    ROUNDS=(21 11 5); GB_TIME=0.2; GB_REPS=3
fi

zq_ensure_packages
zq_section "Configure and build ($BUILD)"
zq_configure "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCHMARKS=ON -DZQ_BUILD_TESTS=OFF \
    -DZQ_BUILD_EXAMPLES=OFF -DZQ_WERROR=ON
zq_build "$BUILD"
BIN=$BUILD/bin
mkdir -p "$WORK/settings"

zq_section "Plugin trees"
for n in "${SIZES[@]}"; do
    "$BIN/zqbench_maketree" "$BUILD/lib/libzqbench_plugin.so" "$WORK/tree$n" "$n"
done

zq_section "Scan and shutdown, whole processes"
: > "$WORK/scan.tsv"
for i in "${!SIZES[@]}"; do
    n=${SIZES[$i]}
    echo "N = $n: ${ROUNDS[$i]} rounds"
    "$BIN/zqbench_runner" "${ROUNDS[$i]}" 1 "$WORK/tree$n" "$n" \
        ours="$BIN/zqbench_scan_ours" floor="$BIN/zqbench_scan_floor" boost="$BIN/zqbench_scan_boost" |
        sed "s/^/$n\t/" | tee -a "$WORK/scan.tsv"
done

zq_section "Cross-check with hyperfine, N = 1000"
HYPERFINE_MD=$WORK/hyperfine.md
hyperfine -N --warmup 1 --runs "${ROUNDS[1]}" --export-markdown "$HYPERFINE_MD" \
    -n ours "$BIN/zqbench_scan_ours $WORK/tree1000 1000" \
    -n floor "$BIN/zqbench_scan_floor $WORK/tree1000 1000" \
    -n boost "$BIN/zqbench_scan_boost $WORK/tree1000 1000" >/dev/null

gb_flags=(--benchmark_min_time="$GB_TIME" --benchmark_repetitions="$GB_REPS"
          --benchmark_report_aggregates_only=true --benchmark_out_format=csv)

zq_section "Settings service"
"$BIN/zqbench_settings" --data="$WORK/settings" "${gb_flags[@]}" --benchmark_out="$WORK/settings.csv"

zq_section "Find operations"
"$BIN/zqbench_find" --tree="$WORK/tree1000" "${gb_flags[@]}" --benchmark_out="$WORK/find.csv"

zq_section "Writing $RESULTS"
"$ZQ_ROOT/bench/report.sh" "$WORK" > "$RESULTS"
cat "$RESULTS"
