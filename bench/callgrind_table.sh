#!/usr/bin/env bash
# Compares two callgrind profiles of whole scan processes, per plugin: the
# instructions each spends in every loaded object and in its costliest
# functions, and the difference. Markdown on stdout.
#
#   callgrind_table.sh <plugin count> <ours.out> <floor.out> [functions shown]
set -euo pipefail
N=$1 OURS=$2 FLOOR=$3 SHOWN=${4:-12}

# "<object><TAB><function><TAB><instructions>" per function, exclusive costs.
functions() {
    callgrind_annotate --threshold=100 "$1" | awk '
        /^ *[0-9,]+ +\(/ && !/PROGRAM TOTALS/ {
            count = $1; gsub(/,/, "", count)
            line = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line)
            object = "(unknown)"
            if (match(line, /\[[^]]*\] *$/)) {
                object = substr(line, RSTART + 1, RLENGTH - 2); sub(/ *$/, "", object); sub(/\]$/, "", object)
                line = substr(line, 1, RSTART - 1)
            }
            n = split(object, part, "/"); object = part[n]; sub(/\.so.*/, ".so", object)
            if (object ~ /^p[0-9]+\.dll$/) object = "(the plugins)"
            sub(/^[^:]*:/, "", line); sub(/ +$/, "", line)
            printf "%s\t%s\t%s\n", object, line, count
        }'
}

# Sums per key (1: object, 2: object and function) for both profiles:
# "<key><TAB><ours per plugin><TAB><floor per plugin><TAB><difference>",
# largest difference first.
compare() {
    { functions "$OURS" | sed 's/^/ours\t/'; functions "$FLOOR" | sed 's/^/floor\t/'; } |
        awk -F'\t' -v by="$1" -v n="$N" '
            { key = (by == 1) ? $2 : $2 " " $3; if ($1 == "ours") a[key] += $4; else b[key] += $4; seen[key] = 1 }
            END { for (k in seen) printf "%s\t%.0f\t%.0f\t%.0f\n", k, a[k] / n, b[k] / n, (a[k] - b[k]) / n }' |
        sort -t$'\t' -k4,4gr
}

total() { callgrind_annotate --threshold=100 "$1" | awk '/PROGRAM TOTALS/ { gsub(/,/, "", $1); print $1 }'; }
ours_total=$(total "$OURS")
floor_total=$(total "$FLOOR")
awk -v n="$N" -v a="$ours_total" -v b="$floor_total" 'BEGIN {
    printf "Whole process, N = %d: ours %.0f, floor %.0f, difference **%.0f** instructions per plugin (%.3f×).\n\n",
        n, a / n, b / n, (a - b) / n, a / b }'
echo "| object | ours Ir/plugin | floor Ir/plugin | difference |"
echo "|---|---|---|---|"
compare 1 | awk -F'\t' '$4 >= 10 || $4 <= -10 { printf "| %s | %s | %s | %+d |\n", $1, $2, $3, $4 }'
echo
echo "Functions with the largest differences:"
echo
echo "| object and function | ours Ir/plugin | floor Ir/plugin | difference |"
echo "|---|---|---|---|"
# awk rather than head keeps reading to the end: sort must not die of a
# closed pipe, which pipefail would turn into a failure of the whole report.
compare 2 | awk -F'\t' '{ d = $4 < 0 ? -$4 : $4; print d "\t" $0 }' | sort -t$'\t' -k1,1gr |
    awk -v shown="$SHOWN" 'NR <= shown' |
    cut -f2- | awk -F'\t' '{ name = $1; if (length(name) > 90) name = substr(name, 1, 87) "..."; gsub(/\|/, "\\|", name)
                            printf "| %s | %s | %s | %+d |\n", name, $2, $3, $4 }'
