#!/usr/bin/env bash
# pe_exports_test.sh <objdump> <DLL> <expected names> <public header>
# A Windows DLL's export table must hold exactly the expected functions, none
# forwarded to another DLL, and its header must declare exactly the same set.
set -euo pipefail
objdump=$1 library=$2 expected_file=$3 header=$4
status=0

headers=$("$objdump" -p "$library")
expected=$(sort "$expected_file")
# The names listed under "[Ordinal/Name Pointer] Table", up to the blank line.
exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' <<<"$headers" | sort)
forwarded=$(grep 'Forwarder RVA' <<<"$headers" || true)
declared=$(sed -n 's/^ZQ[A-Z]*_API[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)

if ! diff -u --label expected --label "exported by $(basename "$library")" \
        <(echo "$expected") <(echo "$exported"); then
    echo "FAILED: the export table differs from the expected list"
    status=1
fi
if [ -n "$forwarded" ]; then
    printf 'FAILED: forwarded exports:\n%s\n' "$forwarded"
    status=1
fi
if ! diff -u --label expected --label "declared in $(basename "$header")" \
        <(echo "$expected") <(echo "$declared"); then
    echo "FAILED: the header declares a different set of exports"
    status=1
fi
[ $status -eq 0 ] && echo "$(basename "$library"): $(wc -l <<<"$expected") exports as expected"
exit $status
