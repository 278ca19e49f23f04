#!/usr/bin/env bash
# Runs every benchmark from a fresh machine and writes bench/RESULTS.md:
#   1. start-up scan and shutdown, whole processes: ours, the floor (twice,
#      as two programs, to show the noise), the floor keeping its strings off
#      the heap, the floor making the system calls of the export-table check,
#      the Boost.DLL peer and ours with 128 heap bytes left per
#      plugin (an experiment on the loader) on trees of 100, 1,000, 3,000 and
#      5,000 plugins, side by side (interleaved rounds, medians), with peak
#      memory and the processor time split into user and system time; ours
#      with heap blocks of 16 to 256 bytes left per plugin at N = 3,000;
#      hyperfine cross-checks N = 1,000;
#      callgrind counts the instructions of ours and the floor per plugin at
#      N = 1,000 and 3,000 (repeatable where wall time is not); a mixed
#      tree (20 plugins among 300 copies of a real library that is not a
#      plugin) against the floor, which maps every file; the system calls
#      of ours and the floor per plugin (strace) at N = 1,000; the loader's
#      cache misses of ours, the floor and both experiments under
#      cachegrind (1 MiB last level) and where their time goes by function
#      (perf samples) at N = 3,000;
#   2. the settings service against inih and SimpleIni (Google Benchmark);
#   3. the find operations with 1,000 registered plugins (Google Benchmark).
#   4. the host that must not crash (crash journal and probe): a second
#      start on a known tree and a first start that probes every file,
#      against the floor run twice (the noise control), at N = 1,000, 3,000
#      and 5,000 and on the mixed tree; their system calls per plugin
#      (strace -f -c); where the loader put its records and where the time
#      goes by function (perf) at N = 3,000, for the excess above the floor
#      there.
# Installs what it needs with apt-get when missing; builds in build/bench
# (Release). Not part of the test command. About 5-10 minutes on 2 cores,
# and about 25 more for 4. above (measured on a busy machine).
#
#   5. the identity read from the file: pimgr list of 1,000 plugins (text
#      and --json, and of an empty directory for the cost of starting it)
#      and a scan of 1,000 plugins that share one UUID, against the floor,
#      with ours and known on the same tree (section 6 of RESULTS.md).
#   tools/run-benchmarks.sh [--host | --host-excess | --identity]
# --host runs 4. above alone (about 25 minutes on a busy machine) and replaces
# its section of bench/RESULTS.md, keeping the rest; --host-excess runs only
# its analysis of the loader at N = 3,000 again; --identity runs 5. alone
# (a few minutes) and replaces its section.
#
# Environment: ZQ_BENCH_QUICK=1 for a short smoke run (fewer rounds).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ZQ_PACKAGES=(cmake g++ make pkg-config libbenchmark-dev libboost-dev libboost-filesystem-dev
             libinih-dev libsimpleini-dev hyperfine valgrind libxml2 strace linux-perf)
BUILD=$ZQ_ROOT/build/bench
WORK=$BUILD/work
RESULTS=$ZQ_ROOT/bench/RESULTS.md
SIZES=(100 1000 3000 5000)
# The mixed tree's ordinary library: a real one of 1.7 MB whose initialisers
# are harmless, so that the floor can map all its copies.
MIXED_LIBRARY=/usr/lib/$(gcc -print-multiarch)/libxml2.so.2
MIXED_PLUGINS=20
MIXED_COPIES=300
if [ "${ZQ_BENCH_QUICK:-0}" = 1 ]; then
    ROUNDS=(3 3 2 2); MIXED_ROUNDS=3; GB_TIME=0.02; GB_REPS=1; CALLGRIND_SIZES=(100); CACHE_SIZE=100
    SWEEP_SIZE=100; SWEEP_ROUNDS=2; PERF_HZ=1000
else
    ROUNDS=(21 21 15 15); MIXED_ROUNDS=21; GB_TIME=0.2; GB_REPS=3; CALLGRIND_SIZES=(1000 3000); CACHE_SIZE=3000
    SWEEP_SIZE=3000; SWEEP_ROUNDS=15; PERF_HZ=4000
fi

IDENTITY_SIZE=1000
if [ "${ZQ_BENCH_QUICK:-0}" = 1 ]; then IDENTITY_ROUNDS=3; else IDENTITY_ROUNDS=21; fi

HOST_SIZES=(1000 3000 5000)
if [ "${ZQ_BENCH_QUICK:-0}" = 1 ]; then
    HOST_ROUNDS=(3 2 2); HOST_MIXED_ROUNDS=3; HOST_PERF_RUNS=1; HOST_EXCESS_ROUNDS=2
else
    HOST_ROUNDS=(21 15 15); HOST_MIXED_ROUNDS=21; HOST_PERF_RUNS=3; HOST_EXCESS_ROUNDS=15
fi
# The host's analysis of the loader runs at the size where ours first stood
# clearly above the floor.
HOST_PROBE_SIZE=3000
BIN=$BUILD/bin

# perf_by_function <output> <program> [arguments...]: samples one run of the
# program and appends its samples by library and function to output. No
# build-id cache: perf would hard-link every sampled plugin into it, which
# moves the plugin files' change time, and a crash journal rightly takes a
# changed file for a new one (the next known-tree start would probe it).
perf_by_function() {
    local output=$1
    shift
    perf record -q -N -F "$PERF_HZ" -e cpu-clock -o "$WORK/perf.data" "$@" >/dev/null 2>&1 || return 0
    perf report -i "$WORK/perf.data" -n --sort dso,symbol --stdio 2>/dev/null |
        awk '/^ *[0-9.]+%/ {
            symbol = $5; for (i = 6; i <= NF - 2; ++i) symbol = symbol " " $i
            print $2 "\t" $3 "\t" symbol
        }' >> "$output"
}

make_trees() {
    zq_section "Plugin trees"
    local n
    for n in "$@"; do
        "$BIN/zqbench_maketree" "$BUILD/lib/libzqbench_plugin.so" "$WORK/tree$n" "$n"
    done
    "$BIN/zqbench_maketree" "$BUILD/lib/libzqbench_plugin.so" "$WORK/mixed" "$MIXED_PLUGINS" \
        "$MIXED_LIBRARY" "$MIXED_COPIES"
}

# The programs of the host comparison, as zqbench_runner arguments. Each
# size keeps its own journals, so that "known" knows exactly its tree after
# the warm-up round. "arena" is the floor with its records placed as the
# manager places its own (off the heap): the share of placement alone.
host_programs() {
    echo "floor=$BIN/zqbench_scan_floor" "floor2=$BIN/zqbench_scan_floor" "ours=$BIN/zqbench_scan_ours" \
        "known=$BIN/zqbench_scan_ours_known" "first=$BIN/zqbench_scan_ours_first" \
        "check=$BIN/zqbench_scan_floor_check" "arena=$BIN/zqbench_scan_floor_arena"
}

# host_rounds <label> <tree> <count> <rounds>: appends to host-rounds.tsv
# and host-load.tsv.
host_rounds() {
    local label=$1 tree=$2 count=$3 rounds=$4 load_before
    mkdir -p "$WORK/journal-$label"
    rm -f "$WORK/journal-$label"/*.journal
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    # shellcheck disable=SC2046  # one word per program
    ZQBENCH_JOURNAL_DIR=$WORK/journal-$label "$BIN/zqbench_runner" "$rounds" 1 "$tree" "$count" \
        $(host_programs) > "$WORK/host.out"
    grep -v '^round' "$WORK/host.out"
    grep '^round' "$WORK/host.out" | cut -f2- | sed "s/^/$label\t$count\t/" >> "$WORK/host-rounds.tsv"
    printf '%s\t%s\t%s\t%s\n' "$label" "$rounds" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" \
        >> "$WORK/host-load.tsv"
}

# identity_rounds <label> <tree> <count> <rounds> <programs...>: appends to
# identity-rounds.tsv and identity-load.tsv.
identity_rounds() {
    local label=$1 tree=$2 count=$3 rounds=$4 load_before
    shift 4
    mkdir -p "$WORK/journal-identity-$label"
    rm -f "$WORK/journal-identity-$label"/*.journal
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    ZQBENCH_JOURNAL_DIR=$WORK/journal-identity-$label "$BIN/zqbench_runner" "$rounds" 1 "$tree" "$count" "$@" \
        > "$WORK/identity.out"
    grep -v '^round' "$WORK/identity.out"
    grep '^round' "$WORK/identity.out" | cut -f2- | sed "s/^/$label\t$count\t/" >> "$WORK/identity-rounds.tsv"
    printf '%s\t%s\t%s\t%s\n' "$label" "$rounds" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" \
        >> "$WORK/identity-load.tsv"
}

# The identity read from the file, at N = IDENTITY_SIZE: pimgr list and the
# scans of a good tree, and a scan of a tree of duplicates, against the floor.
run_identity_part() {
    local n=$IDENTITY_SIZE
    : > "$WORK/identity-rounds.tsv"
    : > "$WORK/identity-load.tsv"
    ZQBENCH_SAME_UUID=1 "$BIN/zqbench_maketree" "$BUILD/lib/libzqbench_plugin.so" "$WORK/dup$n" "$n"
    zq_section "Identity read from the file, N = $n: $IDENTITY_ROUNDS rounds"
    identity_rounds "$n" "$WORK/tree$n" "$n" "$IDENTITY_ROUNDS" "floor=$BIN/zqbench_scan_floor" \
        "floor2=$BIN/zqbench_scan_floor" "ours=$BIN/zqbench_scan_ours" "known=$BIN/zqbench_scan_ours_known" \
        "list=$BIN/zqbench_pimgr_list" "listjson=$BIN/zqbench_pimgr_list_json" "list0=$BIN/zqbench_pimgr_list_empty"
    zq_section "A tree of $n duplicates: $IDENTITY_ROUNDS rounds"
    identity_rounds "$n duplicates" "$WORK/dup$n" "$n" "$IDENTITY_ROUNDS" "floor=$BIN/zqbench_scan_floor" \
        "floor2=$BIN/zqbench_scan_floor" "dup=$BIN/zqbench_scan_ours_dup"
}

# replace_section <number> <file>: puts the section "## <number>. ..." of
# RESULTS.md in place (or at the end) from file.
replace_section() {
    local number=$1 part=$2
    awk -v part="$part" -v number="$number" '
        $0 ~ "^## " number "\\. " { while ((getline line < part) > 0) print line; skip = 1; next }
        /^## / && skip { skip = 0 }
        !skip { print }' "$RESULTS" > "$WORK/RESULTS.md"
    grep -q "^## $number\. " "$RESULTS" || cat "$part" >> "$WORK/RESULTS.md"
    cp "$WORK/RESULTS.md" "$RESULTS"
}

# System calls of each program, whole process and helper (strace -f -c); the
# known host's journal is filled by one run first.
host_system_calls() {
    local n=$1 program
    mkdir -p "$WORK/journal-strace"
    rm -f "$WORK/journal-strace"/*.journal
    ZQBENCH_JOURNAL_DIR=$WORK/journal-strace "$BIN/zqbench_scan_ours_known" "$WORK/tree$n" "$n" >/dev/null
    for program in floor:floor ours:ours known:ours_known first:ours_first; do
        ZQBENCH_JOURNAL_DIR=$WORK/journal-strace strace -f -c -o "$WORK/host-strace-${program%%:*}.txt" \
            "$BIN/zqbench_scan_${program#*:}" "$WORK/tree$n" "$n" >/dev/null
    done
    echo "$n" > "$WORK/host-strace.what"
}

# The programs of the excess experiment: the floor with each part of the
# manager's work per load alone (a system call that does nothing, the check's
# system calls, the whole check), the known-tree host touching the memory
# the check touches or making the check's system calls, a host with a fresh
# journal that checks every file itself, and ours and the floor with their heap records moved (a
# block left per load, the floor's strings off the heap).
EXCESS_PROGRAMS=(floor:floor floor2:floor ours:ours known:ours_known check:floor_check reads:floor_reads
                 entry:floor_entry touch:ours_known_touch kreads:ours_known_reads
                 jchecks:ours_journal_checks pad128:ours_pad128 pad256:ours_pad256 arena:floor_arena)

# Where the loader put its records, the time by function under perf, and
# the excess experiment in rounds of its own.
host_loader_analysis() {
    local n=$1 program label load_before _ arguments=()
    mkdir -p "$WORK/journal-analysis"
    rm -f "$WORK/journal-analysis"/*.journal "$WORK"/host-perf-*.txt "$WORK"/host-records-*.txt
    for program in "${EXCESS_PROGRAMS[@]}"; do
        arguments+=("${program%%:*}=$BIN/zqbench_scan_${program#*:}")
        [ "${program%%:*}" = floor2 ] && continue
        # A run first, so that a known-tree host's records are a second start's.
        ZQBENCH_JOURNAL_DIR=$WORK/journal-analysis "$BIN/zqbench_scan_${program#*:}" "$WORK/tree$n" "$n" >/dev/null
        ZQBENCH_JOURNAL_DIR=$WORK/journal-analysis ZQBENCH_LOADER_RECORDS=$WORK/host-records-${program%%:*}.txt \
            "$BIN/zqbench_scan_${program#*:}" "$WORK/tree$n" "$n" >/dev/null
    done
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    ZQBENCH_JOURNAL_DIR=$WORK/journal-analysis "$BIN/zqbench_runner" "$HOST_EXCESS_ROUNDS" 1 "$WORK/tree$n" "$n" \
        "${arguments[@]}" > "$WORK/excess.out"
    grep '^round' "$WORK/excess.out" | cut -f2- | sed "s/^/excess\t$n\t/" > "$WORK/host-excess.tsv"
    printf '%s\t%s\t%s\t%s\n' "$n" "$HOST_EXCESS_ROUNDS" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" \
        > "$WORK/host-excess.what"
    for program in floor:floor ours:ours known:ours_known; do
        ZQBENCH_JOURNAL_DIR=$WORK/journal-analysis ZQBENCH_LOADER_RECORDS=$WORK/host-records-${program%%:*}.txt \
            "$BIN/zqbench_scan_${program#*:}" "$WORK/tree$n" "$n" >/dev/null
    done
    for _ in $(seq "$HOST_PERF_RUNS"); do
        for program in floor:floor ours:ours known:ours_known; do
            label=${program%%:*}
            perf_by_function "$WORK/host-perf-$label.txt" env ZQBENCH_JOURNAL_DIR="$WORK/journal-analysis" \
                "$BIN/zqbench_scan_${program#*:}" "$WORK/tree$n" "$n"
        done
    done
    rm -f "$WORK/perf.data"
    printf '%s\t%s\t%s\n' "$n" "$HOST_PERF_RUNS" "$PERF_HZ" > "$WORK/host-perf.what"
}

run_host_part() {
    local i
    : > "$WORK/host-rounds.tsv"
    : > "$WORK/host-load.tsv"
    for i in "${!HOST_SIZES[@]}"; do
        zq_section "Host that must not crash, N = ${HOST_SIZES[$i]}: ${HOST_ROUNDS[$i]} rounds"
        host_rounds "${HOST_SIZES[$i]}" "$WORK/tree${HOST_SIZES[$i]}" "${HOST_SIZES[$i]}" "${HOST_ROUNDS[$i]}"
    done
    zq_section "Host that must not crash, mixed tree: $HOST_MIXED_ROUNDS rounds"
    host_rounds mixed "$WORK/mixed" "$MIXED_PLUGINS" "$HOST_MIXED_ROUNDS"
    printf '%s\t%s\t%s\n' "$MIXED_PLUGINS" "$MIXED_COPIES" "$(basename "$MIXED_LIBRARY")" > "$WORK/mixed.what"
    zq_section "Host that must not crash: system calls, N = 1000"
    host_system_calls 1000
    zq_section "Host that must not crash: the loader's records and samples, N = $HOST_PROBE_SIZE"
    host_loader_analysis "$HOST_PROBE_SIZE"
}

zq_ensure_packages
zq_section "Configure and build ($BUILD)"
zq_configure_preset bench
zq_build_preset bench
mkdir -p "$WORK/settings"

if [ "${1:-}" = --identity ]; then
    make_trees "$IDENTITY_SIZE"
    run_identity_part
    zq_section "Replacing the identity's section of $RESULTS"
    "$ZQ_ROOT/bench/report_identity.sh" "$WORK" > "$WORK/identity.md"
    replace_section 6 "$WORK/identity.md"
    cat "$WORK/identity.md"
    exit 0
fi

if [ "${1:-}" = --host ] || [ "${1:-}" = --host-excess ]; then
    make_trees "${HOST_SIZES[@]}"
    # --host-excess: only the loader analysis, over the rounds a --host run left.
    if [ "$1" = --host ]; then run_host_part; else host_loader_analysis "$HOST_PROBE_SIZE"; fi
    zq_section "Replacing the host's section of $RESULTS"
    "$ZQ_ROOT/bench/report_host.sh" "$WORK" > "$WORK/host.md"
    # The section runs from its heading to the next one of its level.
    awk -v part="$WORK/host.md" '
        /^## 4\. / { while ((getline line < part) > 0) print line; skipping = 1; next }
        skipping && /^## / { skipping = 0 }
        !skipping' "$RESULTS" > "$WORK/RESULTS.md"
    grep -q '^## 4\. ' "$RESULTS" || cat "$WORK/host.md" >> "$WORK/RESULTS.md"
    cp "$WORK/RESULTS.md" "$RESULTS"
    cat "$WORK/host.md"
    exit 0
fi

cut -d' ' -f1-3 /proc/loadavg > "$WORK/loadavg.start"
make_trees "${SIZES[@]}"

zq_section "Scan and shutdown, whole processes"
: > "$WORK/scan.tsv"
: > "$WORK/rounds.tsv"
for i in "${!SIZES[@]}"; do
    n=${SIZES[$i]}
    echo "N = $n: ${ROUNDS[$i]} rounds"
    "$BIN/zqbench_runner" "${ROUNDS[$i]}" 1 "$WORK/tree$n" "$n" \
        ours="$BIN/zqbench_scan_ours" floor="$BIN/zqbench_scan_floor" floor2="$BIN/zqbench_scan_floor" \
        arena="$BIN/zqbench_scan_floor_arena" reads="$BIN/zqbench_scan_floor_reads" boost="$BIN/zqbench_scan_boost" \
        padded="$BIN/zqbench_scan_ours_pad128" > "$WORK/runner.out"
    grep -v '^round' "$WORK/runner.out" | sed "s/^/$n\t/" | tee -a "$WORK/scan.tsv"
    grep '^round' "$WORK/runner.out" | cut -f2- | sed "s/^/$n\t/" >> "$WORK/rounds.tsv"
done

# How the loader's speed moves with the heap blocks a host leaves between two
# loads: the same host, leaving nothing or 16 to 256 bytes per plugin.
zq_section "Heap blocks left per plugin, N = $SWEEP_SIZE: $SWEEP_ROUNDS rounds"
"$BIN/zqbench_runner" "$SWEEP_ROUNDS" 1 "$WORK/tree$SWEEP_SIZE" "$SWEEP_SIZE" \
    ours="$BIN/zqbench_scan_ours" floor="$BIN/zqbench_scan_floor" arena="$BIN/zqbench_scan_floor_arena" \
    pad16="$BIN/zqbench_scan_ours_pad16" pad48="$BIN/zqbench_scan_ours_pad48" \
    pad128="$BIN/zqbench_scan_ours_pad128" pad256="$BIN/zqbench_scan_ours_pad256" > "$WORK/sweep.out"
grep -v '^round' "$WORK/sweep.out"
grep '^round' "$WORK/sweep.out" | cut -f2- | sed "s/^/$SWEEP_SIZE\t/" > "$WORK/sweep-rounds.tsv"

zq_section "Mixed tree: $MIXED_PLUGINS plugins among $MIXED_COPIES copies of $(basename "$MIXED_LIBRARY")"
"$BIN/zqbench_runner" "$MIXED_ROUNDS" 1 "$WORK/mixed" "$MIXED_PLUGINS" \
    ours="$BIN/zqbench_scan_ours" floor="$BIN/zqbench_scan_floor" floor2="$BIN/zqbench_scan_floor" \
    > "$WORK/mixed.out"
grep -v '^round' "$WORK/mixed.out" | tee "$WORK/mixed.tsv"
grep '^round' "$WORK/mixed.out" | cut -f2- > "$WORK/mixed-rounds.tsv"
printf '%s\t%s\t%s\n' "$MIXED_PLUGINS" "$MIXED_COPIES" "$(basename "$MIXED_LIBRARY")" > "$WORK/mixed.what"

zq_section "Instruction counts under callgrind"
rm -f "$WORK"/callgrind-*.out
for n in "${CALLGRIND_SIZES[@]}"; do
    for program in ours floor; do
        valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind-$program-$n.out" \
            "$BIN/zqbench_scan_$program" "$WORK/tree$n" "$n" 2>&1 | grep -E '^==[0-9]+== Collected'
    done
done

# The instruction counts are the same for the loader in both processes; what
# differs is how often its walks over its own records miss the cache. A
# simulated 1 MiB last level (the L2 of one core here) shows it.
zq_section "Simulated cache misses under cachegrind, N = $CACHE_SIZE"
rm -f "$WORK"/cachegrind-*.out
for entry in ours:ours floor:floor arena:floor_arena padded:ours_pad128; do
    valgrind --tool=cachegrind --cache-sim=yes --LL=1048576,8,64 \
        --cachegrind-out-file="$WORK/cachegrind-${entry%%:*}-$CACHE_SIZE.out" \
        "$BIN/zqbench_scan_${entry#*:}" "$WORK/tree$CACHE_SIZE" "$CACHE_SIZE" 2>&1 | grep -E '^==[0-9]+== LLd misses'
done

# Time by function, sampled on the real processor: the loader's functions
# that run the same instructions in every program, and how long they take.
zq_section "Samples by function (perf), N = $CACHE_SIZE"
rm -f "$WORK"/perf-*.txt
for _ in 1 2 3; do
    for entry in ours:ours floor:floor arena:floor_arena padded:ours_pad128; do
        label=${entry%%:*}
        perf_by_function "$WORK/perf-$label.txt" "$BIN/zqbench_scan_${entry#*:}" "$WORK/tree$CACHE_SIZE" "$CACHE_SIZE"
    done
done
rm -f "$WORK/perf.data"
printf '%s\t%s\t%s\n' "$CACHE_SIZE" 3 "$PERF_HZ" > "$WORK/perf.what"

zq_section "System calls, N = 1000"
for program in ours floor; do
    strace -f -c -o "$WORK/strace-$program.txt" "$BIN/zqbench_scan_$program" "$WORK/tree1000" 1000 >/dev/null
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

run_host_part
run_identity_part

zq_section "Writing $RESULTS"
# The section written by hand after the host's (dated, saying which run it
# reads) is kept.
awk '/^## 5\. / { keep = 1 } /^## 6\. / { keep = 0 } keep' "$RESULTS" > "$WORK/by-hand.md" 2>/dev/null ||
    : > "$WORK/by-hand.md"
{
    "$ZQ_ROOT/bench/report.sh" "$WORK"
    echo
    "$ZQ_ROOT/bench/report_host.sh" "$WORK"
    cat "$WORK/by-hand.md"
    "$ZQ_ROOT/bench/report_identity.sh" "$WORK"
} > "$WORK/RESULTS.md"
cp "$WORK/RESULTS.md" "$RESULTS"
cat "$RESULTS"
