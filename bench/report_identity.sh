#!/usr/bin/env bash
# Writes the section of bench/RESULTS.md on the identity read from the file
# (printed on stdout) from what tools/run-benchmarks.sh --identity left in
# the work folder given as argument: identity-rounds.tsv, identity-load.tsv.
set -euo pipefail
WORK=$1
ROUNDS=$WORK/identity-rounds.tsv

# ratio_spread and median_of, over $ROUNDS.
# shellcheck source=bench/ratios.sh
source "$(dirname "${BASH_SOURCE[0]}")/ratios.sh"

# Per-round (a - b) / floor on tree label, column c: "median [q1–q3]".
difference_spread() {
    awk -F'\t' -v tree="$1" -v a="$2" -v b="$3" -v column="$4" '
        $1 == tree && $4 == a { x[$3] = $column }
        $1 == tree && $4 == b { y[$3] = $column }
        $1 == tree && $4 == "floor" { f[$3] = $column }
        END { for (r in x) if (r in y && r in f && f[r] > 0) printf "%.6f\n", (x[r] - y[r]) / f[r] }' "$ROUNDS" |
        sort -g | awk '
            function q(p,   at, low, high) {
                at = p * (NR - 1); low = int(at) + 1; high = low < NR ? low + 1 : NR
                return v[low] + (v[high] - v[low]) * (at - int(at))
            }
            { v[NR] = $1 }
            END { if (NR) printf "%.3f [%.3f–%.3f]", q(0.5), q(0.25), q(0.75); else printf "–" }'
}

# One row per tree: the programs that ran on it, as ratios to the floor.
identity_table() {
    local column=$1 tree rounds before after
    echo "| tree | rounds | load average before → after | floor ms (median) | floor′/floor (noise) | ours/floor | known/floor | **list/floor** | list0/floor | (list − list0)/floor | list --json/floor | **dup/floor** |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
    while IFS=$'\t' read -r tree rounds before after; do
        printf '| %s | %s | %s → %s | %s | %s | %s | %s | **%s** | %s | %s | %s | **%s** |\n' "$tree" "$rounds" "$before" \
            "$after" "$(median_of "$tree" floor "$column")" "$(ratio_spread "$tree" floor2 "$column")" \
            "$(ratio_spread "$tree" ours "$column")" "$(ratio_spread "$tree" known "$column")" \
            "$(ratio_spread "$tree" list "$column")" "$(ratio_spread "$tree" list0 "$column")" \
            "$(difference_spread "$tree" list list0 "$column")" "$(ratio_spread "$tree" listjson "$column")" \
            "$(ratio_spread "$tree" dup "$column")"
    done < "$WORK/identity-load.tsv"
}

cat <<TEXT
## 6. The identity read from the file: listing, duplicates, the scan

Written by \`tools/run-benchmarks.sh --identity\` (or the whole run); this
report made $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) processors.
Whole processes, \`zqbench_runner\` as in section 4 (the order of the programs
turned every round, one warm-up round); each figure is the median over the
rounds of the per-round ratio to the floor, quartiles in brackets.

- floor, floor′, ours, known: as in section 4 (ours without a journal; known
  a second start on a known tree with journal and probe policy).
- list: \`zqbench_pimgr_list\`, which runs \`pimgr list\` (its text) on the
  tree (the process start of pimgr and of the small program that starts it
  included): every file's identity read through \`PIMGR_ReadFileIdentity\`,
  no file mapped. list --json: the same with \`--json\`. list0: the same
  programs listing an empty directory, what starting them costs whatever
  the tree; (list − list0)/floor is the work per file, round by round.
- dup: \`zqbench_scan_ours_dup\`, the manager (no journal) on a tree of the
  same size whose plugins all share one UUID text: the first loads, every
  other is refused as a duplicate before it is mapped. The floor maps all
  of them, as a scan that finds the UUID after mapping would.

Processor time (user + system), ratio to the floor:

$(identity_table 6)

Wall time, ratio to the floor:

$(identity_table 5)
TEXT
