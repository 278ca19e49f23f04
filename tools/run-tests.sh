#!/usr/bin/env bash
# Builds and tests everything in stages: the format check, build/release (RelWithDebInfo),
# build/asan (Debug with AddressSanitizer and UBSan), a short fuzz run, the
# Debian packages (built, installed, used and purged again) and build/windows
# (cross-built with MinGW-w64, tested under Wine), warnings as errors.
# Installs missing build packages first. Exits non-zero when any step fails;
# the summary gives each stage's time.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FAILED=()
TIMES=()

# run_stage <preset>: configure, build and test one preset of
# CMakePresets.json, in build/<preset>. A stage is one call of this; a failing
# stage does not stop the next one.
run_stage() {
    local name=$1 started=$SECONDS
    build_and_test "$name"
    TIMES+=("$name: $((SECONDS - started)) s")
}

build_and_test() {
    local name=$1
    zq_section "$name: configure (build/$name)"
    if ! zq_configure_preset "$name"; then FAILED+=("$name: configure"); return; fi
    zq_section "$name: build"
    if ! zq_build_preset "$name"; then FAILED+=("$name: build"); return; fi
    zq_section "$name: test"
    zq_test_preset "$name" || FAILED+=("$name: test")
}

# The Windows stage; the Wine server that its tests share is stopped after it.
run_windows_stage() {
    run_stage windows
    if [ -x "$ZQ_WINDOWS_DIR/wine-run.sh" ]; then "$ZQ_WINDOWS_DIR/wine-run.sh" --stop-server; fi
}

# Each fuzz target for a short time on its corpus; tools/run-fuzzers.sh
# SECONDS runs them longer.
run_fuzz_stage() {
    local started=$SECONDS
    "$ZQ_ROOT/tools/run-fuzzers.sh" 20 || FAILED+=("fuzz")
    TIMES+=("fuzz: $((SECONDS - started)) s")
}

# Every C and C++ source formatted as .clang-format says.
run_format_stage() {
    local started=$SECONDS
    zq_section "format"
    "$ZQ_ROOT/tools/check-format.sh" || FAILED+=("format")
    TIMES+=("format: $((SECONDS - started)) s")
}

# The Debian packages, built from a copy of the tree, installed, used and
# purged again.
run_package_stage() {
    local started=$SECONDS
    zq_section "packages"
    "$ZQ_ROOT/tools/test-debian-packages.sh" || FAILED+=("packages")
    TIMES+=("packages: $((SECONDS - started)) s")
}

zq_ensure_packages || exit 1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_format_stage
run_stage release
run_stage asan
run_fuzz_stage
run_package_stage
run_windows_stage

zq_section "Summary"
printf '%s\n' "${TIMES[@]}"
if [ ${#FAILED[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${FAILED[@]}"
    exit 1
fi
echo "All stages passed."
