#!/usr/bin/env bash
# Turns the raw results of tools/run-benchmarks.sh into bench/RESULTS.md
# (printed on stdout). Argument: the work folder holding scan.tsv,
# hyperfine.md, settings.csv and find.csv.
set -euo pipefail
WORK=$1

# Per-round comparison of program a with program b on the tree of n plugins,
# from rounds.tsv or the file given fifth (column 4 wall time, 5 processor
# time, 6 user time, 7 system time): one line
# "<(a - b) in µs per plugin><TAB><a / b>" per round.
round_pairs() {
    awk -F'\t' -v n="$1" -v a="$2" -v b="$3" -v column="${4:-4}" '
        $1 == n && $3 == a { x[$2] = $column }
        $1 == n && $3 == b { y[$2] = $column }
        END { for (r in x) if (r in y) printf "%.6f\t%.6f\n", (x[r] - y[r]) * 1000 / n, x[r] / y[r] }' \
        "${5:-$WORK/rounds.tsv}"
}

# "median [first quartile–third quartile]" of column c of the input, each
# printed with format f.
spread() {
    cut -f"$1" | sort -g | awk -v f="$2" '
        function q(p,   at, low, high) {
            at = p * (NR - 1); low = int(at) + 1; high = low < NR ? low + 1 : NR
            return v[low] + (v[high] - v[low]) * (at - int(at))
        }
        { v[NR] = $1 }
        END { printf f " [" f "–" f "]", q(0.5), q(0.25), q(0.75) }'
}

# Google Benchmark CSV rows as "name<TAB>nanoseconds<TAB>label": the median
# when there were repetitions, real time for the benchmarks timed that way
# (their names end in /real_time), CPU time for the others.
gb_rows() {
    awk -F, '
        /^name,iterations/ { header = 1; next }
        !header { next }
        {
            name = $1; gsub(/"/, "", name)
            if (name ~ /_(mean|stddev|cv)$/) next
            sub(/_median$/, "", name)
            unit = $5; t = (name ~ /\/real_time$/) ? $3 : $4
            sub(/\/real_time$/, "", name)
            scale = (unit == "us") ? 1e3 : (unit == "ms") ? 1e6 : (unit == "s") ? 1e9 : 1
            label = $8; gsub(/"/, "", label)
            printf "%s\t%.6g\t%s\n", name, t * scale, label
        }' "$1"
}

cat <<HEADER
# Benchmark results

Written by \`tools/run-benchmarks.sh\` in one run; every ratio compares numbers
measured side by side in that run. Other work may have run on the machine at
the same time, so whole-process timings are medians over interleaved rounds.

| machine | |
|---|---|
| date | $(date -u '+%Y-%m-%d %H:%M UTC') |
| nproc | $(nproc) |
| CPU | $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') |
| kernel | $(uname -r) |
| C library | $(ldd --version | head -1) |
| load average at the start | $(cat "$WORK/loadavg.start" 2>/dev/null || echo unknown) |
| load average at the end | $(cut -d' ' -f1-3 /proc/loadavg) |
| commit | $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$(dirname "$0")" diff --quiet HEAD -- ':(top)' ':(top,exclude)bench/RESULTS.md' 2>/dev/null || echo ' (with uncommitted changes)') |

## 1. Start-up scan and shutdown (whole processes)

\`PIMGR_Init\` on a tree of N plugin files (50 per folder, three levels deep),
then \`PIMGR_Exit\`, against the floor (list each folder once, dlopen with the
same flags, six dlsym, copy four strings, init; then exit and dlclose each;
linked with the manager's four libraries, which it does not call, so that
both processes hold the same loaded objects) and the Boost.DLL peer
(recursive_directory_iterator, shared_library, get<>). Median wall time of
whole processes, quartiles in brackets; ratios of medians.

| N | ours ms | floor ms | Boost ms | ours/floor | Boost/floor | ours/Boost | ours µs/plugin | floor µs/plugin | Boost µs/plugin | ours−floor µs/plugin |
|---|---|---|---|---|---|---|---|---|---|---|
HEADER

awk -F'\t' '
    { t[$1, $2] = $3; q1[$1, $2] = $4; q3[$1, $2] = $5; kib[$1, $2] = $7; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END {
        for (i = 1; i <= n; ++i) {
            N = order[i]; o = t[N, "ours"]; f = t[N, "floor"]; b = t[N, "boost"]
            printf "| %d | %.1f [%.1f–%.1f] | %.1f [%.1f–%.1f] | %.1f [%.1f–%.1f] | **%.2f** | %.2f | **%.2f** | %.1f | %.1f | %.1f | %.1f |\n",
                N, o, q1[N, "ours"], q3[N, "ours"], f, q1[N, "floor"], q3[N, "floor"], b, q1[N, "boost"], q3[N, "boost"],
                o / f, b / f, o / b, o * 1000 / N, f * 1000 / N, b * 1000 / N, (o - f) * 1000 / N
        }
        print ""
        print "Peak resident memory (VmHWM at exit, median over the rounds):"
        print ""
        print "| N | ours KiB | floor KiB | Boost KiB | ours beyond floor, bytes/plugin | the same, added from the previous N | Boost beyond floor, bytes/plugin |"
        print "|---|---|---|---|---|---|---|"
        for (i = 1; i <= n; ++i) {
            N = order[i]; extra = kib[N, "ours"] - kib[N, "floor"]
            # The step from the previous N leaves out what every process has
            # whatever its plugins (its own libraries, its heap start).
            step = "–"
            if (i > 1) {
                P = order[i - 1]
                step = sprintf("%.0f", (extra - (kib[P, "ours"] - kib[P, "floor"])) * 1024 / (N - P))
            }
            printf "| %d | %d | %d | %d | %.0f | %s | %.0f |\n", N, kib[N, "ours"], kib[N, "floor"], kib[N, "boost"],
                extra * 1024 / N, step, (kib[N, "boost"] - kib[N, "floor"]) * 1024 / N
        }
    }' "$WORK/scan.tsv"

cat <<'TEXT'

Cost per plugin above the floor, round by round. Each round runs every
program once, back to back, so the programs of one round share the machine's
state; the tables give the median over the rounds of the per-round
difference (and ratio), quartiles in brackets. floor′ is the floor run a
second time as a program of its own in every round: its difference from the
floor is pure noise, and a cost of ours within that spread is not measured.
The first table is wall time; the second is the processor time (user and
system) each process used, which waiting for a busy processor does not
inflate. "floor + the check's reads" is the floor making, before each
dlopen, the system calls of the manager's export-table check (open, fstat,
one read of 16 KiB, close): the manager makes them so that no library is
mapped before its exports show it is a plugin, and its difference from the
floor is their cost. The last two columns are experiments, not products. "floor,
strings off the heap" is the floor keeping its four strings in pages of
their own, as the manager's pool does: between two loads it then leaves the
system loader's heap as the manager leaves it (no block of its own between
the loader's records). "ours + 128 B" is the
manager's host leaving a 128-byte heap block behind after each load, which
moves where the loader's next records fall.

TEXT
# The tree sizes measured, smallest first.
mapfile -t SIZES_RUN < <(cut -f1 "$WORK/rounds.tsv" | sort -n -u)
for column in 4 5; do
    [ "$column" = 4 ] && what="wall time" || what="processor time"
    echo "| N | rounds | ours − floor, µs/plugin ($what) | ours/floor | floor′ − floor, µs/plugin | floor′/floor | floor + the check's reads, /floor | floor, strings off the heap, /floor | ours + 128 B/plugin on the heap, /floor |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for n in "${SIZES_RUN[@]}"; do
        rounds=$(awk -F'\t' -v n="$n" '$1 == n && $3 == "floor"' "$WORK/rounds.tsv" | wc -l)
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$rounds" \
            "$(round_pairs "$n" ours floor "$column" | spread 1 %.1f)" \
            "$(round_pairs "$n" ours floor "$column" | spread 2 %.3f)" \
            "$(round_pairs "$n" floor2 floor "$column" | spread 1 %.1f)" \
            "$(round_pairs "$n" floor2 floor "$column" | spread 2 %.3f)" \
            "$(round_pairs "$n" reads floor "$column" | spread 2 %.3f)" \
            "$(round_pairs "$n" arena floor "$column" | spread 2 %.3f)" \
            "$(round_pairs "$n" padded floor "$column" | spread 2 %.3f)"
    done
    echo
done

cat <<'TEXT'
The processor time above the floor, split: user time (the manager's own
instructions and the system loader's, in the process) and system time (the
kernel's work for the system calls, counted below). µs per plugin, median
of the per-round differences, quartiles in brackets.

| N | ours − floor, user | ours − floor, system | floor′ − floor, user | floor′ − floor, system | floor + the check's reads − floor, system | floor, strings off the heap − floor, user | ours + 128 B − floor, user |
|---|---|---|---|---|---|---|---|
TEXT
for n in "${SIZES_RUN[@]}"; do
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" \
        "$(round_pairs "$n" ours floor 6 | spread 1 %.1f)" "$(round_pairs "$n" ours floor 7 | spread 1 %.1f)" \
        "$(round_pairs "$n" floor2 floor 6 | spread 1 %.1f)" "$(round_pairs "$n" floor2 floor 7 | spread 1 %.1f)" \
        "$(round_pairs "$n" reads floor 7 | spread 1 %.1f)" \
        "$(round_pairs "$n" arena floor 6 | spread 1 %.1f)" "$(round_pairs "$n" padded floor 6 | spread 1 %.1f)"
done
echo

SWEEP=$WORK/sweep-rounds.tsv
if [ -s "$SWEEP" ]; then
    sweep_n=$(head -n1 "$SWEEP" | cut -f1)
    cat <<TEXT
The same host leaving a heap block of each size behind after every load, at
N = $sweep_n, in rounds of their own ($(awk -F'\t' '$3 == "floor"' "$SWEEP" | wc -l) rounds). Nothing else changes:
the manager does the same work, and the blocks are never read. Ratios to the
floor per round, quartiles in brackets.

| host | wall / floor | processor time / floor | user time above the floor, µs/plugin |
|---|---|---|---|
TEXT
    for entry in "ours:ours, nothing left" "pad16:ours + 16 B" "pad48:ours + 48 B" "pad128:ours + 128 B" \
                 "pad256:ours + 256 B" "arena:floor, strings off the heap"; do
        label=${entry%%:*}
        printf '| %s | %s | %s | %s |\n' "${entry#*:}" \
            "$(round_pairs "$sweep_n" "$label" floor 4 "$SWEEP" | spread 2 %.3f)" \
            "$(round_pairs "$sweep_n" "$label" floor 5 "$SWEEP" | spread 2 %.3f)" \
            "$(round_pairs "$sweep_n" "$label" floor 6 "$SWEEP" | spread 1 %.1f)"
    done
    echo
fi

# Per-round ratio a / b on the mixed tree (column 3 wall, 4 processor time).
mixed_ratios() {
    awk -F'\t' -v a="$1" -v b="$2" -v column="$3" '
        $2 == a { x[$1] = $column }
        $2 == b { y[$1] = $column }
        END { for (r in x) if (r in y) printf "%.6f\n", x[r] / y[r] }' "$WORK/mixed-rounds.tsv"
}

if [ -s "$WORK/mixed.tsv" ]; then
    IFS=$'\t' read -r mixed_plugins mixed_copies mixed_library < "$WORK/mixed.what"
    cat <<TEXT
### A mixed tree: $mixed_plugins plugins among $mixed_copies copies of $mixed_library

A folder of ordinary shared libraries with a few plugins among them. The
manager reads each file's export table before mapping it and passes the
copies of $mixed_library (it defines none of the six names) over unmapped;
the floor maps every file, as a scan that probes with the system loader
does. Medians over interleaved rounds, quartiles in brackets; the per-round
ratio is the median of ours/floor taken round by round.

| program | wall ms | peak KiB | wall / floor, per round | processor time / floor, per round |
|---|---|---|---|---|
TEXT
    awk -F'\t' '{ printf "%s\t%.1f [%.1f–%.1f]\t%d\n", $1, $2, $3, $4, $6 }' "$WORK/mixed.tsv" |
        while IFS=$'\t' read -r label wall peak; do
            if [ "$label" = floor ]; then
                printf '| %s | %s | %s | 1 | 1 |\n' "$label" "$wall" "$peak"
            else
                shown=$label
                [ "$label" = floor2 ] && shown="floor′ (the floor again: noise)"
                printf '| %s | %s | %s | **%s** | %s |\n' "$shown" "$wall" "$peak" \
                    "$(mixed_ratios "$label" floor 3 | spread 1 %.3f)" "$(mixed_ratios "$label" floor 4 | spread 1 %.3f)"
            fi
        done
    echo
fi

cat <<'TEXT'

Cross-check of N = 1,000 with hyperfine (blocked runs rather than interleaved):

TEXT
cat "$WORK/hyperfine.md"

cat <<'TEXT'

Where the difference goes: instructions counted by callgrind in one run of
each program, per plugin, by loaded object (exclusive costs: a function's own
instructions, not those of what it calls). The counts repeat from run to run
whatever else the machine does; they leave out what the wall time also holds
(cache misses, page faults, waiting for the disk).

TEXT
for n in $(find "$WORK" -maxdepth 1 -name 'callgrind-ours-*.out' -printf '%f\n' |
             sed -n 's/^callgrind-ours-\([0-9]*\)\.out$/\1/p' | sort -n); do
    "$(dirname "$0")/callgrind_table.sh" "$n" "$WORK/callgrind-ours-$n.out" "$WORK/callgrind-floor-$n.out"
    echo
done

# "<function><TAB><last-level data read misses>" per function of a
# cachegrind profile.
cache_misses() {
    cg_annotate --show=DLmr --sort=DLmr "$1" | awk '
        /^-+$/ { rule++ }
        rule >= 4 && /^ *[0-9,]+ +\(/ {
            count = $1; gsub(/,/, "", count)
            line = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line); sub(/^[^:]*:/, "", line)
            printf "%s\t%s\n", line, count
        }'
}

cache_total() { cg_annotate --show=DLmr "$1" | awk '/PROGRAM TOTALS/ { gsub(/,/, "", $1); print $1; exit }'; }

for ours_profile in "$WORK"/cachegrind-ours-*.out; do
    [ -s "$ours_profile" ] || continue
    n=${ours_profile##*-}; n=${n%.out}
    floor_profile=$WORK/cachegrind-floor-$n.out
    [ -s "$floor_profile" ] || continue
    cat <<TEXT
Data read misses of a simulated 1 MiB last-level cache (cachegrind,
\`--LL=1048576,8,64\`, the size of one core's L2 here) at N = $n, per plugin.
The simulation sees the process's own accesses at their virtual addresses;
it leaves out the kernel's work, the real caches' physical indexing,
address translation and prefetching. Where a program's simulated misses
and its measured time above disagree, the difference lies in what the
simulator leaves out.

| program | misses/plugin, whole process |
|---|---|
TEXT
    for entry in "ours:ours" "floor:floor" "arena:floor, strings off the heap" "padded:ours + 128 B/plugin on the heap"; do
        profile=$WORK/cachegrind-${entry%%:*}-$n.out
        [ -s "$profile" ] || continue
        printf '| %s | %s |\n' "${entry#*:}" "$(awk -v a="$(cache_total "$profile")" -v n="$n" 'BEGIN { printf "%.0f", a / n }')"
    done
    cat <<TEXT

The same misses by function, ours against the floor:

| function | ours misses/plugin | floor misses/plugin | difference |
|---|---|---|---|
TEXT
    printf '| whole process | %s | %s | %s |\n' \
        "$(awk -v a="$(cache_total "$ours_profile")" -v n="$n" 'BEGIN { printf "%.0f", a / n }')" \
        "$(awk -v b="$(cache_total "$floor_profile")" -v n="$n" 'BEGIN { printf "%.0f", b / n }')" \
        "$(awk -v a="$(cache_total "$ours_profile")" -v b="$(cache_total "$floor_profile")" -v n="$n" 'BEGIN { printf "%+.0f", (a - b) / n }')"
    { cache_misses "$ours_profile" | sed 's/^/ours\t/'; cache_misses "$floor_profile" | sed 's/^/floor\t/'; } |
        awk -F'\t' -v n="$n" '
            { if ($1 == "ours") a[$2] += $3; else b[$2] += $3; seen[$2] = 1 }
            END {
                for (k in seen) if ((a[k] + b[k]) / n >= 20)
                    printf "%.0f\t| %s | %.0f | %.0f | %+.0f |\n", a[k] + b[k], k, a[k] / n, b[k] / n, (a[k] - b[k]) / n
            }' | sort -t$'\t' -k1,1gr | cut -f2-
    echo
done

if [ -s "$WORK/perf.what" ] && [ -s "$WORK/perf-ours.txt" ]; then
    IFS=$'\t' read -r perf_n perf_runs perf_hz < "$WORK/perf.what"
    cat <<TEXT
Where the time goes on the real processor: perf samples (cpu-clock,
$perf_hz per second, $perf_runs runs of each program at N = $perf_n) by function,
converted to µs per plugin. The kernel's functions are summed in one row.
Functions with at least 2 µs per plugin in one of the programs are shown.
Read it beside the instruction counts above: a loader function that runs
the same instructions in two programs but takes longer in one waits longer
for memory there.

| function | ours | floor | floor, strings off the heap | ours + 128 B/plugin on the heap | ours − floor, strings off the heap |
|---|---|---|---|---|---|
TEXT
    "$(dirname "$0")/perf_table.sh" "$perf_n" "$perf_runs" "$perf_hz" "$WORK/perf-%s.txt" ours,floor,arena,padded \
        ours-arena
    echo
fi

if [ -s "$WORK/strace-ours.txt" ] && [ -s "$WORK/strace-floor.txt" ]; then
    cat <<'TEXT'
System calls per plugin at N = 1,000 (strace -c; calls made at least once
for every ten plugins by either program). Each is a trip into the kernel,
which costs far more on some virtual machines than the instructions above:
compare the two tables when the wall times differ more than the counts do.

| system call | ours per plugin | floor per plugin | difference |
|---|---|---|---|
TEXT
    awk -v n=1000 '
        FNR == 1 { side = (FILENAME ~ /strace-ours/) ? "ours" : "floor" }
        $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[side, $NF] = $4; names[$NF] = 1 }
        END {
            for (name in names) {
                o = calls["ours", name] + 0; f = calls["floor", name] + 0
                if (o * 10 >= n || f * 10 >= n) printf "| %s | %.2f | %.2f | %+.2f |\n", name, o / n, f / n, (o - f) / n
            }
        }' "$WORK/strace-ours.txt" "$WORK/strace-floor.txt" | sort
    echo
fi

cat <<'TEXT'
## 2. Settings service

Files of 100, 10,000 and 100,000 keys in sections of 100 keys (the
"onesection" look-ups use a file with every key in one section). Medians of
Google Benchmark repetitions; CPU time, except write and cycle, which are
wall time since they wait for the disk. "ours/x" below 1 means ours is faster.
inih parses with a handler that only counts (its own cost); INIReader is
inih's map-building reader. SimpleIni's plain save is fopen/fwrite; ours
replaces the file atomically and fsyncs it and its folder, which
"SimpleIni durable" also does.

TEXT

gb_rows "$WORK/settings.csv" | awk -F'\t' '
    function show(ns) {
        if (ns == "") return "–"
        if (ns >= 1e6) return sprintf("%.2f ms", ns / 1e6)
        if (ns >= 1e3) return sprintf("%.1f µs", ns / 1e3)
        return sprintf("%.1f ns", ns)
    }
    function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "–" : sprintf("%.2f", a / b) }
    {
        split($1, part, "/"); op = part[1]; lib = part[2]; keys = part[3]
        t[op, lib, keys] = $2
        if (!(op in seen_op)) { seen_op[op] = 1; ops[++nops] = op }
        if (!(keys in seen_keys)) { seen_keys[keys] = 1; sizes[++nsizes] = keys }
    }
    END {
        for (o = 1; o <= nops; ++o) {
            op = ops[o]
            printf "### %s\n\n", op
            if (op == "parse") {
                print "| keys | ours | inih | INIReader | SimpleIni | ours/inih | ours/SimpleIni |"
                print "|---|---|---|---|---|---|---|"
            } else if (op ~ /^lookup/) {
                print "| keys | ours | INIReader | SimpleIni | ours/SimpleIni | ours vs ours at 100 keys |"
                print "|---|---|---|---|---|---|"
            } else if (op == "set") {
                print "| keys | ours | SimpleIni | ours/SimpleIni |"
                print "|---|---|---|---|"
            } else {
                print "| keys | ours | SimpleIni | SimpleIni durable | ours/SimpleIni | ours/SimpleIni durable |"
                print "|---|---|---|---|---|---|"
            }
            for (s = 1; s <= nsizes; ++s) {
                k = sizes[s]; ours = t[op, "ours", k]; si = t[op, "simpleini", k]
                if (op == "parse")
                    printf "| %s | %s | %s | %s | %s | **%s** | %s |\n", k, show(ours), show(t[op, "inih", k]),
                        show(t[op, "inih-INIReader", k]), show(si), ratio(ours, t[op, "inih", k]), ratio(ours, si)
                else if (op ~ /^lookup/)
                    printf "| %s | %s | %s | %s | %s | **%s** |\n", k, show(ours), show(t[op, "inih-INIReader", k]),
                        show(si), ratio(ours, si), ratio(ours, t[op, "ours", sizes[1]])
                else if (op == "set")
                    printf "| %s | %s | %s | %s |\n", k, show(ours), show(si), ratio(ours, si)
                else
                    printf "| %s | %s | %s | %s | **%s** | %s |\n", k, show(ours), show(si),
                        show(t[op, "simpleini-durable", k]), ratio(ours, si), ratio(ours, t[op, "simpleini-durable", k])
            }
            print ""
        }
    }'

cat <<'TEXT'
## 3. Find operations and enumeration, 1,000 registered plugins

Medians of Google Benchmark repetitions, CPU time. The floor searches a
std::vector of the same names with strcmp.

| operation | position | ours | floor | ours/floor |
|---|---|---|---|---|
TEXT

gb_rows "$WORK/find.csv" | awk -F'\t' '
    function show(ns) { return ns >= 1e3 ? sprintf("%.2f µs", ns / 1e3) : sprintf("%.1f ns", ns) }
    {
        name = $1; sub(/^BM_/, "", name); pos = $3
        if (name ~ /^FloorFindByName/) { floor[pos] = $2; next }
        sub(/\/[0-9]+$/, "", name)
        rows[++n] = name; t[n] = $2; where[n] = pos
    }
    END {
        for (i = 1; i <= n; ++i) {
            f = (rows[i] == "GetPluginByName" && where[i] in floor) ? floor[where[i]] : ""
            printf "| %s | %s | %s | %s | %s |\n", rows[i], (where[i] == "" ? "–" : where[i]), show(t[i]),
                (f == "" ? "–" : show(f)), (f == "" ? "–" : sprintf("%.2f", t[i] / f))
        }
    }'
