#!/usr/bin/env bash
# subproject_test.sh <source tree> <work dir> <generator> <compiler launcher> <subdirectory|fetchcontent> <languages>
# Builds the consumer host in a project of the given languages ("C" or
# "C,CXX") that takes the library in with add_subdirectory or FetchContent,
# and checks that the library's tests and examples stayed out (the project
# has no test at all) and that the probe helper was built where the library
# looks for it.
set -euo pipefail
source=$1 work=$2 generator=$3 launcher=$4 take_in=$5 languages=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rm -rf "$work"
if ! cmake -S "$here/subproject" -B "$work" -G "$generator" -DZQ_SOURCE_DIR="$source" \
    -DZQ_TAKE_IN="$take_in" -DZQ_LANGUAGES="${languages//,/;}" \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >"$work.log" 2>&1; then
    cat "$work.log"
    echo "FAILED: a project of $languages could not take the library in with $take_in"
    exit 1
fi
cmake --build "$work" --target consumer_host >/dev/null

tests=$(ctest --test-dir "$work" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || { echo "FAILED: the subproject has $tests tests"; exit 1; }
output=$("$work/consumer_host")
echo "$output"
grep -Fxq "consumer: ok" <<<"$output" || { echo "FAILED: the consumer host did not report ok"; exit 1; }

# The probe helper was built with the library, where the library looks for
# it: bin/ beside the lib/ that holds the library.
library=$(find "$work" -name 'libzqpluginmgr.so*' -type f | head -n 1)
[ -n "$library" ] || { echo "FAILED: no libzqpluginmgr built in $work"; exit 1; }
helper=$(dirname "$library")/../bin/zqprobe
[ -x "$helper" ] || { echo "FAILED: no probe helper at $helper, where the library looks"; exit 1; }
echo "probe helper: $helper"
