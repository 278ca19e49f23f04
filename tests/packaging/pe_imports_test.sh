#!/usr/bin/env bash
# pe_imports_test.sh <objdump> <file>...
# Windows programs and DLLs of this build must run without MinGW's runtime
# DLLs beside them: none of them may import libgcc, libstdc++ or
# libwinpthread. Prints each file's imports.
set -euo pipefail
objdump=$1
shift
status=0
for file in "$@"; do
    imports=$("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p')
    echo "$(basename "$file"): $(tr '\n' ' ' <<<"$imports")"
    if grep -Eiq '^(libgcc|libstdc\+\+|libwinpthread)' <<<"$imports"; then
        echo "FAILED: $(basename "$file") needs one of MinGW's runtime DLLs"
        status=1
    fi
done
[ $status -eq 0 ] && echo "no MinGW runtime DLL needed by $# files"
exit $status
