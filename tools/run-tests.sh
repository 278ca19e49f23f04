#!/usr/bin/env bash
# Builds and tests everything in stages, warnings as errors:
#   - format: every C and C++ source as .clang-format says
#   - shellcheck: the shell scripts
#   - release: build/release (RelWithDebInfo)
#   - asan: build/asan (Debug with AddressSanitizer and UBSan)
#   - fuzz: a short run of each fuzz target
#   - packages: the Debian packages, built, installed, used and purged again
#   - windows: build/windows, cross-built with MinGW-w64, tested under Wine
#
#   tools/run-tests.sh [STAGE...]   the stages named, in the order above;
#                                   every stage when none is named (as CI runs it)
#
# Installs missing build packages first. Exits non-zero when any step fails
# (2 for an unknown stage name); the summary gives each stage's time.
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
    if [ "$name" = windows ]; then
        zq_test_preset_retrying_wine_exit "$name" || FAILED+=("$name: test")
    else
        zq_test_preset "$name" || FAILED+=("$name: test")
    fi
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

# The shell scripts: the tracked files named *.sh or *.sh.in or starting
# with a shell's #! line (tools/lib.sh says its shell in a directive).
shell_scripts() {
    (cd "$ZQ_ROOT" && git ls-files -z | xargs -0 -r grep -lIE -e '^#!.*\<(ba|da)?sh\>' -e '^# shellcheck shell=' --
     git ls-files '*.sh' '*.sh.in') | sort -u
}

run_shellcheck_stage() {
    local started=$SECONDS scripts
    zq_section "shellcheck"
    mapfile -t scripts < <(shell_scripts)
    if [ ${#scripts[@]} -eq 0 ]; then
        echo "no shell scripts found (shellcheck needs a git checkout)"
        FAILED+=("shellcheck")
    else
        echo "${#scripts[@]} scripts"
        (cd "$ZQ_ROOT" && shellcheck "${scripts[@]}") || FAILED+=("shellcheck")
    fi
    TIMES+=("shellcheck: $((SECONDS - started)) s")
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

STAGES=(format shellcheck release asan fuzz packages windows)

usage() {
    echo "usage: $0 [STAGE...]   stages: ${STAGES[*]} (every stage when none is named)"
}

# contains WORD [LIST...]: whether WORD is one of the LIST.
contains() {
    local word=$1 item
    shift
    for item in "$@"; do [ "$item" = "$word" ] && return 0; done
    return 1
}

# Exits when a name is not a stage.
check_stage_names() {
    local wanted
    for wanted in "$@"; do
        if ! contains "$wanted" "${STAGES[@]}"; then
            echo "$0: unknown stage '$wanted'" >&2
            usage >&2
            exit 2
        fi
    done
}

# The stages asked for, in the order of STAGES; every one when none is named.
selected_stages() {
    local stage
    for stage in "${STAGES[@]}"; do
        if [ $# -eq 0 ] || contains "$stage" "$@"; then echo "$stage"; fi
    done
}

run_named_stage() {
    case $1 in
    format) run_format_stage ;;
    shellcheck) run_shellcheck_stage ;;
    release | asan) run_stage "$1" ;;
    fuzz) run_fuzz_stage ;;
    packages) run_package_stage ;;
    windows) run_windows_stage ;;
    esac
}

case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
esac
check_stage_names "$@"
mapfile -t RUN < <(selected_stages "$@")

zq_ensure_packages || exit 1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

for stage in "${RUN[@]}"; do
    run_named_stage "$stage"
done

zq_section "Summary"
printf '%s\n' "${TIMES[@]}"
if [ ${#FAILED[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${FAILED[@]}"
    exit 1
fi
echo "All stages passed."
