#!/usr/bin/env bash
# plugin_source_test.sh <nm> <object file> <compiler> <compiler arguments...>
# Compiles plugin_source.c with the given compiler and arguments into the
# object file, then checks that the object defines the six plugin symbols
# under their plain C names: four data symbols and two functions.
set -euo pipefail
nm_tool=$1 object=$2
shift 2
"$@" -o "$object"

expected=$(printf '%s\n' "D zqpIDString" "D zqpUUIDString" "D zqpVendor" "D zqpVersion" "T zqpExit" "T zqpInit" | sort)
found=$("$nm_tool" --defined-only "$object" | awk '$NF ~ /zqp/ { print toupper($(NF-1)), $NF }' | sort)
if [ "$found" != "$expected" ]; then
    diff -u --label expected --label "defined in $(basename "$object")" <(echo "$expected") <(echo "$found") || true
    echo "FAILED: the plugin symbols are not defined with C names"
    exit 1
fi
echo "plugin symbols: ok"
