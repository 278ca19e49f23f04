#!/usr/bin/env bash
# Writes the section of bench/RESULTS.md on the host that must not crash
# (printed on stdout) from what tools/run-benchmarks.sh left in the work
# folder given as argument: host-rounds.tsv, host-load.tsv, host-strace-*.txt,
# host-records-*.txt and host-perf-*.txt.
set -euo pipefail
WORK=$1
ROUNDS=$WORK/host-rounds.tsv

# ratio_spread and median_of, over $ROUNDS.
# shellcheck source=bench/ratios.sh
source "$(dirname "${BASH_SOURCE[0]}")/ratios.sh"

ratio_table() {
    local column=$1 tree rounds before after count
    echo "| N | rounds | load average before → after | floor ms (median) | floor′/floor (noise) | ours/floor | **known/floor** | first/floor | floor + the check/floor | arena/floor | known/arena |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    while IFS=$'\t' read -r tree rounds before after; do
        count=$(awk -F'\t' -v tree="$tree" '$1 == tree { print $2; exit }' "$ROUNDS")
        printf '| %s | %s | %s → %s | %s | %s | %s | **%s** | %s | %s | %s | %s |\n' \
            "$([ "$tree" = mixed ] && echo "mixed ($count plugins)" || echo "$tree")" "$rounds" "$before" "$after" \
            "$(median_of "$tree" floor "$column")" "$(ratio_spread "$tree" floor2 "$column")" \
            "$(ratio_spread "$tree" ours "$column")" "$(ratio_spread "$tree" known "$column")" \
            "$(ratio_spread "$tree" first "$column")" "$(ratio_spread "$tree" check "$column")" \
            "$(ratio_spread "$tree" arena "$column")" "$(ratio_spread "$tree" known "$column" arena)"
    done < "$WORK/host-load.tsv"
}

IFS=$'\t' read -r mixed_plugins mixed_copies mixed_library < "$WORK/mixed.what"

cat <<TEXT
## 4. The host that must not crash: crash journal and probe

Written by \`tools/run-benchmarks.sh --host\` (or the whole run); this report
made $(date -u '+%Y-%m-%d %H:%M UTC') from the rounds below, commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) processors.
Whole processes, \`zqbench_runner\` turning the order of the programs every
round after one warm-up round; each figure is the median over the rounds of
the per-round ratio to the floor, quartiles in brackets. Processor time is
user + system of the whole process, the probe helper included (the library
waits for it). The load average is the machine's, read before and after the
rounds of each tree: above 2 other work shared the two processors.

- floor: \`zqbench_scan_floor\` (dlopen of every file, six dlsym, no check);
  floor′ is the same program run again as a program of its own in every
  round: its ratio to the floor is the noise of the run.
- ours: \`zqbench_scan_ours\`, the manager without a journal.
- known: \`zqbench_scan_ours_known\`, crash journal + probe helper +
  \`PIMGR_POLICY_PROBE_NEW_FILES\`, the journal kept from the warm-up round:
  every measured round is a second start on a known tree (no helper starts).
- first: \`zqbench_scan_ours_first\`, the same with the journal removed before
  each run: every round is a first start that probes every file in one
  helper.
- floor + the check: the floor opening each file through the manager's
  platform call (\`zqbench_scan_floor_check\`: the export-table check, then
  the same dlopen), nothing else of the manager: an experiment for the
  excess at N >= 3,000, not a product.
- arena: the floor with its four strings per plugin on pages of their own
  (\`zqbench_scan_floor_arena\`), as the manager's pool keeps its records
  off the heap: the same work, only the system loader's records lie
  otherwise in the heap. arena/floor is what that placement alone costs
  the loader; known/arena compares the known-tree host with a floor whose
  records lie as its own do.

The mixed tree is $mixed_plugins plugins among $mixed_copies copies of $mixed_library
(a real library that is not a plugin); its ratios are per round too.

Processor time (user + system), ratio to the floor:

$(ratio_table 6)

Wall time, ratio to the floor:

$(ratio_table 5)

TEXT

strace_n=$(cat "$WORK/host-strace.what" 2>/dev/null || echo 1000)
cat <<TEXT
System calls per plugin at N = $strace_n (\`strace -f -c\`, whole process and
the helper; count / N, calls made at least once per ten plugins by one of
the programs). known ran once before, so that its journal knows the tree.

| system call | floor | ours | known | first |
|---|---|---|---|---|
TEXT
awk -v n="$strace_n" '
    FNR == 1 { side = FILENAME; sub(/.*host-strace-/, "", side); sub(/\.txt$/, "", side) }
    $1 ~ /^[0-9.]+$/ && $NF != "total" {
        calls[side, $NF] = $4; names[$NF] = 1; total[side] += $4
    }
    END {
        for (name in names) {
            keep = 0
            for (s in total) if (calls[s, name] * 10 >= n) keep = 1
            if (keep) printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", name, calls["floor", name] / n,
                calls["ours", name] / n, calls["known", name] / n, calls["first", name] / n
        }
        printf "~| all system calls | %.2f | %.2f | %.2f | %.2f |\n", total["floor"] / n, total["ours"] / n,
            total["known"] / n, total["first"] / n
    }' "$WORK"/host-strace-floor.txt "$WORK"/host-strace-ours.txt "$WORK"/host-strace-known.txt \
    "$WORK"/host-strace-first.txt | sort | sed 's/^~//'
echo

[ -s "$WORK/host-perf.what" ] || exit 0
IFS=$'\t' read -r probe_n perf_runs perf_hz < "$WORK/host-perf.what"
cat <<TEXT
### The loader at N = $probe_n: its records and its time

Where the system loader put its records, read from its own list (\`_r_debug\`)
while every plugin was loaded (\`ZQBENCH_LOADER_RECORDS\`, one run of each
program). Every \`dlopen\` walks this list: to the end to append the new
library, and comparing names and file identities. "objects" are all loaded
objects, "other" those that are not plugins; the stride is the distance
between two consecutive plugins' records; "pages" the 4 KiB pages their
first lines fall in; "span" from the first to the last plugin record;
"mappings" the lines of /proc/self/maps.

| program | objects | other | commonest strides, bytes (share) | pages | span MiB | mappings |
|---|---|---|---|---|---|---|
TEXT
for label in floor ours known check reads entry touch kreads jchecks pad128 pad256 arena; do
    records=$WORK/host-records-$label.txt
    [ -s "$records" ] || continue
    awk -v label="$label" '
        function hex(text,   value, i, c) {
            value = 0; text = tolower(substr(text, 3))
            for (i = 1; i <= length(text); ++i) { c = index("0123456789abcdef", substr(text, i, 1)) - 1; value = value * 16 + c }
            return value
        }
        $1 == "object" {
            ++objects
            if ($4 !~ /\.dll$/) { ++other; next }
            at = hex($2)
            if (plugins++) { stride[at - last]++ }
            else first = at
            page[sprintf("%.0f", int(at / 4096))] = 1; last = at
        }
        $1 == "map" { ++mappings }
        END {
            for (p in page) ++pages
            for (k = 1; k <= 2; ++k) {
                best = ""; for (s in stride) if (!(s in shown) && (best == "" || stride[s] > stride[best])) best = s
                if (best == "") break
                shown[best] = 1; text = text (k > 1 ? ", " : "") sprintf("%d (%.0f%%)", best, 100 * stride[best] / (plugins - 1))
            }
            printf "| %s | %d | %d | %s | %d | %.1f | %d |\n", label, objects, other, text, pages, (last - first) / 1048576, mappings
        }' "$records"
done
if [ -s "$WORK/host-excess.tsv" ]; then
    IFS=$'\t' read -r excess_n excess_rounds excess_before excess_after < "$WORK/host-excess.what"
    cat <<TEXT

The same tree in rounds of their own ($excess_rounds rounds, load average $excess_before →
$excess_after): the floor with one part of the manager's work per load added, and
ours and the floor with their heap blocks moved. Ratios to the floor per
round, and the user and system time above the floor in µs per plugin
(medians, quartiles in brackets).

| program | what it does beyond the floor | processor time / floor | wall / floor | user − floor, µs/plugin | system − floor, µs/plugin |
|---|---|---|---|---|---|
TEXT
    # Column 5 wall, 6 processor, 7 user, 8 system time of host-excess.tsv.
    excess_stat() {
        awk -F'\t' -v a="$1" -v column="$2" -v mode="$3" -v n="$excess_n" '
            $4 == a { x[$3] = $column }
            $4 == "floor" { y[$3] = $column }
            END {
                for (r in x) if (r in y) {
                    if (mode == "ratio") printf "%.6f\n", x[r] / y[r]
                    else printf "%.6f\n", (x[r] - y[r]) * 1000 / n
                }
            }' "$WORK/host-excess.tsv" | sort -g | awk -v f="$([ "$3" = ratio ] && echo %.3f || echo %.1f)" '
            function q(p,   at, low, high) {
                at = p * (NR - 1); low = int(at) + 1; high = low < NR ? low + 1 : NR
                return v[low] + (v[high] - v[low]) * (at - int(at))
            }
            { v[NR] = $1 }
            END { if (NR) printf f " [" f "–" f "]", q(0.5), q(0.25), q(0.75); else printf "–" }'
    }
    while IFS=: read -r label what; do
        grep -q "	$label	" "$WORK/host-excess.tsv" || continue
        printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$what" "$(excess_stat "$label" 6 ratio)" \
            "$(excess_stat "$label" 5 ratio)" "$(excess_stat "$label" 7 diff)" "$(excess_stat "$label" 8 diff)"
    done <<'PROGRAMS'
floor2:nothing (the floor again: the noise)
ours:the manager, no journal
known:the manager, journal and probe, second start
check:the export-table check (open, fstat, one 16 KiB read, close, the reader)
reads:the check's system calls only, nothing read from the buffer
entry:one system call that does nothing (getppid) before each dlopen
touch:known, writing and reading 20 KiB of its stack per load (the check's block)
kreads:known, making the check's system calls on each file before its load
jchecks:the manager with a fresh journal and no probe: it checks every file itself
pad128:ours, leaving a 128-byte heap block after each load
pad256:ours, leaving a 256-byte heap block after each load
arena:the floor, its four strings per plugin off the heap
PROGRAMS
fi

cat <<TEXT

Samples by function (perf, cpu-clock at $perf_hz per second, $perf_runs runs of each
program), µs per plugin; functions with at least 2 µs per plugin in one of
the programs; the kernel's functions summed in one row. The loader's
functions run the same instructions in every program (the instruction
counts of section 1); a difference in their time is time spent waiting for
memory.

| function | floor | ours | known | ours − floor | known − floor |
|---|---|---|---|---|---|
TEXT
"$(dirname "$0")/perf_table.sh" "$probe_n" "$perf_runs" "$perf_hz" "$WORK/host-perf-%s.txt" floor,ours,known \
    ours-floor,known-floor
echo
