#!/usr/bin/env bash
# Checks that every C and C++ source of the tree is formatted as .clang-format
# says (Debian 12's clang-format 14). Prints each difference and exits
# non-zero when there is any. `tools/check-format.sh --fix` formats them.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mode=(--dry-run -Werror)
[ "${1:-}" = --fix ] && mode=(-i)

cd "$ZQ_ROOT" || exit 1
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
[ ${#sources[@]} -gt 0 ] || { echo "no sources found" >&2; exit 1; }
if "$CLANG_FORMAT" --style=file "${mode[@]}" "${sources[@]}"; then
    echo "format: ${#sources[@]} files as .clang-format says"
else
    echo "FAILED: formatting differs; tools/check-format.sh --fix formats the files" >&2
    exit 1
fi
