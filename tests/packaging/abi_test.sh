#!/usr/bin/env bash
# abi_test.sh <abidiff> <baseline .abi> <library> <suppressions>
# Compares a built library with its ABI baseline in abi/. Any difference
# fails: a removal or change of what the public headers declare breaks
# programs built against the baseline, and an addition lands together with
# its baseline, so that the next change is measured against it.
set -uo pipefail
abidiff=$1 baseline=$2 library=$3 suppressions=$4
name=$(basename "$library")

if ! command -v "$abidiff" >/dev/null 2>&1; then
    echo "abidiff not found (Debian package abigail-tools): ABI check skipped"
    exit 77
fi
compare() { "$abidiff" --suppressions "$suppressions" "$@" "$baseline" "$library"; }

report=$(compare 2>&1) && { echo "$name: ABI as in abi/$(basename "$baseline")"; exit 0; }
echo "$report"
if compare --no-added-syms >/dev/null 2>&1; then
    echo "FAILED: $name adds to its ABI; run tools/update-abi.sh and commit abi/ with the change."
else
    echo "FAILED: $name no longer offers what abi/$(basename "$baseline") records. If that is meant,"
    echo "raise the project's major version (the SONAME) and run tools/update-abi.sh."
fi
exit 1
