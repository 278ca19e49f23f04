#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one in
# turn for SECONDS (default 60) on its seed corpus, fuzz/corpus/<target>.
# What a run adds to the corpus stays in build/fuzz/corpus/<target>, so a
# later run goes on from there; a crashing input is written to
# build/fuzz/artifacts/. Exits non-zero when a target fails to build or
# finds anything.
#
#   tools/run-fuzzers.sh [SECONDS] [TARGET...]     targets: settings uuid_text enum_paths
#                                                  elf_exports pe_exports image_identity
#
# Extra libFuzzer options may be given in ZQ_FUZZ_OPTIONS, e.g.
# ZQ_FUZZ_OPTIONS="-jobs=1" for a job that writes its log to fuzz-0.log.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SECONDS_EACH=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(settings uuid_text enum_paths elf_exports pe_exports image_identity)
case $SECONDS_EACH in
    ''|*[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

FUZZ_DIR=$ZQ_ROOT/build/fuzz

zq_ensure_packages || exit 1

zq_section "fuzz: configure ($FUZZ_DIR)"
zq_configure_preset fuzz || exit 1
zq_section "fuzz: build"
zq_build_preset fuzz fuzzers || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
FAILED=()
SUMMARY=()
for target in "${TARGETS[@]}"; do
    program=$FUZZ_DIR/bin/fuzz_$target
    seeds=$ZQ_ROOT/fuzz/corpus/$target
    if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
        echo "unknown fuzz target: $target" >&2
        FAILED+=("$target")
        continue
    fi
    corpus=$FUZZ_DIR/corpus/$target
    mkdir -p "$corpus" "$FUZZ_DIR/artifacts"
    options=(-max_total_time="$SECONDS_EACH" -timeout=10 -print_final_stats=1
             -artifact_prefix="$FUZZ_DIR/artifacts/$target-")
    [ -f "$ZQ_ROOT/fuzz/$target.dict" ] && options+=(-dict="$ZQ_ROOT/fuzz/$target.dict")
    zq_section "fuzz: $target for $SECONDS_EACH s"
    log=$FUZZ_DIR/$target.log
    # shellcheck disable=SC2086  # ZQ_FUZZ_OPTIONS holds separate options
    "$program" "${options[@]}" ${ZQ_FUZZ_OPTIONS:-} "$corpus" "$seeds" 2>&1 | tee "$log" | grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|==|SUMMARY|stat::)'
    status=${PIPESTATUS[0]}
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    SUMMARY+=("$target: ${runs:-?} runs in $SECONDS_EACH s, corpus $(find "$corpus" -type f | wc -l) inputs, exit $status")
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$target found a fault: see $log and $FUZZ_DIR/artifacts/" >&2
        FAILED+=("$target")
    fi
done

zq_section "fuzz: summary"
printf '%s\n' "${SUMMARY[@]}"
if [ ${#FAILED[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${FAILED[@]}"
    exit 1
fi
