#!/usr/bin/env bash
# The rows of a table of perf samples by function, several programs side by
# side, in µs per plugin (Markdown; the header is the caller's): the whole
# process first, then every function with at least 2 µs per plugin in one of
# the programs, the costliest in "ours" first. The kernel's functions are
# summed in one row.
#
#   perf_table.sh <plugins> <runs> <hz> <samples file, %s for the label> <labels> [<differences>]
#
# <labels>: the programs' columns, comma-separated ("floor,ours,known");
# <differences>: columns a − b after them, comma-separated ("ours-floor").
# Each samples file holds "<samples><TAB><object><TAB><function>" lines; a
# program whose file is missing or empty counts no samples.
set -euo pipefail
N=$1 RUNS=$2 HZ=$3 PATTERN=$4 LABELS=$5 DIFFERENCES=${6:-}

IFS=, read -r -a labels <<< "$LABELS"
for label in "${labels[@]}"; do
    # shellcheck disable=SC2059  # the pattern is the caller's file name
    file=$(printf "$PATTERN" "$label")
    if [ -s "$file" ]; then sed "s/^/$label\t/" "$file"; fi
done | awk -F'\t' -v n="$N" -v runs="$RUNS" -v hz="$HZ" -v labels="$LABELS" -v differences="$DIFFERENCES" '
    function us(samples) { return samples * 1e6 / hz / runs / n }
    # The row of one function (or, with whole set, of the whole process).
    function cells(k, whole,   i, line, pair, value) {
        line = ""; shown = 0
        for (i = 1; i <= columns; i++) {
            value = us(whole ? total[column[i]] : t[column[i], k])
            if (value >= 2) shown = 1
            line = line sprintf(" | %.1f", value)
        }
        for (i = 1; i <= pairs; i++) {
            split(difference[i], pair, "-")
            value = whole ? us(total[pair[1]] - total[pair[2]]) : us(t[pair[1], k]) - us(t[pair[2], k])
            line = line sprintf(" | %+.1f", value)
        }
        return line " |"
    }
    BEGIN { columns = split(labels, column, ","); pairs = split(differences, difference, ",") }
    {
        name = $3 == "[kernel.kallsyms]" ? "the kernel (all functions)" : $4 " (" $3 ")"
        t[$1, name] += $2; total[$1] += $2; names[name] = 1
    }
    END {
        printf "0\t| whole process%s\n", cells("", 1)
        for (k in names) {
            line = cells(k, 0)
            if (shown) printf "%.3f\t| %s%s\n", 1 / (1 + us(t["ours", k])), k, line
        }
    }' | sort -t$'\t' -k1,1g | cut -f2-
