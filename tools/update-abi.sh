#!/usr/bin/env bash
# Writes the ABI baselines abi/<library>.abi from the release build (built as
# far as needed). Run it when the public headers gain something, and commit
# abi/ with that change. A baseline is not replaced by one that removes or
# changes what it records unless the library's SONAME changed too (the
# project's major version): programs built against the old one would break.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

LIBRARIES=(zqpluginmgr zqessential zqruntime zqdatamgr)
SUPPRESSIONS=$ZQ_ROOT/abi/private-types.supp

soname_of_baseline() { sed -n "s/^<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$1"; }
soname_of_library() { objdump -p "$1" | awk '$1 == "SONAME" { print $2 }'; }

# check_replacement <baseline> <library>: fails when the library breaks the
# baseline under the same SONAME.
check_replacement() {
    local baseline=$1 library=$2
    [ -f "$baseline" ] || return 0
    abidiff --suppressions "$SUPPRESSIONS" --no-added-syms "$baseline" "$library" >/dev/null && return 0
    [ "$(soname_of_baseline "$baseline")" != "$(soname_of_library "$library")" ] && return 0
    abidiff --suppressions "$SUPPRESSIONS" --no-added-syms "$baseline" "$library" || true
    echo "error: $(basename "$library") breaks abi/$(basename "$baseline") and keeps its SONAME;" >&2
    echo "raise the project's major version first." >&2
    return 1
}

zq_configure_preset release >/dev/null
zq_build_preset release "${LIBRARIES[@]}"
for library in "${LIBRARIES[@]}"; do
    file=$ZQ_ROOT/build/release/lib/lib$library.so
    baseline=$ZQ_ROOT/abi/$library.abi
    check_replacement "$baseline" "$file"
    # Only what the exports reach, and nothing of this checkout's paths:
    # short source locations, no corpus or compilation directory, and type
    # ids from the types themselves.
    abidw --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash --exported-interfaces-only "$file" > "$baseline"
    echo "abi/$library.abi: $(grep -c '<elf-symbol ' "$baseline") symbols"
done
