#!/usr/bin/env bash
# exports_test.sh <nm> <shared library> <expected names> <public header>
# The library's dynamic symbol table must hold exactly the expected functions
# (as text symbols), and its header must declare exactly the same set.
set -euo pipefail
nm_tool=$1 library=$2 expected_file=$3 header=$4
status=0

expected=$(sort "$expected_file")
defined=$("$nm_tool" -D --defined-only "$library" | awk '{ print $(NF-1), $NF }')
exported=$(awk '{ print $2 }' <<<"$defined" | sort)
not_text=$(awk '$1 != "T" { print }' <<<"$defined")
# The name right before the first '(' of each line that starts with the
# library's export macro.
declared=$(sed -n 's/^ZQ[A-Z]*_API[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)

if ! diff -u --label expected --label "exported by $(basename "$library")" \
        <(echo "$expected") <(echo "$exported"); then
    echo "FAILED: the export table differs from the expected list"
    status=1
fi
if [ -n "$not_text" ]; then
    printf 'FAILED: exported symbols that are not functions:\n%s\n' "$not_text"
    status=1
fi
if ! diff -u --label expected --label "declared in $(basename "$header")" \
        <(echo "$expected") <(echo "$declared"); then
    echo "FAILED: the header declares a different set of exports"
    status=1
fi
[ $status -eq 0 ] && echo "$(basename "$library"): $(wc -l <<<"$expected") exports as expected"
exit $status
