# Sourced by the report scripts: per-round ratios and medians over a rounds
# file ($ROUNDS, tab-separated: tree, count, round, program, wall ms,
# processor ms, user ms, system ms).
# shellcheck shell=bash

# Per-round ratio of program a to program b (the floor unless named) on tree
# label, column c of host-rounds.tsv (5 wall time, 6 processor time):
# "median [q1–q3]".
ratio_spread() {
    awk -F'\t' -v tree="$1" -v a="$2" -v column="$3" -v b="${4:-floor}" '
        $1 == tree && $4 == a { x[$3] = $column }
        $1 == tree && $4 == b { y[$3] = $column }
        END { for (r in x) if (r in y && y[r] > 0) printf "%.6f\n", x[r] / y[r] }' "$ROUNDS" |
        sort -g | awk '
            function q(p,   at, low, high) {
                at = p * (NR - 1); low = int(at) + 1; high = low < NR ? low + 1 : NR
                return v[low] + (v[high] - v[low]) * (at - int(at))
            }
            { v[NR] = $1 }
            END { if (NR) printf "%.3f [%.3f–%.3f]", q(0.5), q(0.25), q(0.75); else printf "–" }'
}

# Median of column c of program a's rounds on tree label.
median_of() {
    awk -F'\t' -v tree="$1" -v a="$2" -v column="$3" '$1 == tree && $4 == a { print $column }' "$ROUNDS" |
        sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'
}
