#!/usr/bin/env bash
# probe_install_test.sh <build dir> <work dir> <config> <libdir> <libexecdir> <fixture dir> <source dir> <cc> <flags>
# The probe where an installed host really runs: installs the build with
# `cmake --install --prefix` into a place it was not configured for, builds
# the journal tests' host into its bin/ with only a run path to the library
# ($ORIGIN/../lib, no LD_LIBRARY_PATH), and runs it on a tree of good plugins
# and harmful ones (a constructor that crashes in a plugin that needs the
# library and has no run path, one that hangs, a destructor that crashes at
# exit only). Then the same from a copy of the installation, with the
# original moved away. Each time: the first start ends normally with the good
# plugins loaded and the helper it names the installation's own; the second
# starts no helper; a helper that is /bin/true is not used, is named, and
# quarantines nothing.
set -euo pipefail
build=$1 work=$2 config=$3 libdir=$4 libexecdir=$5 fixtures=$6 source=$7 cc=$8 flags=${9:-}
unset LD_LIBRARY_PATH
# A helper built with AddressSanitizer leaves crashes to the system, as one
# built without it does.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:handle_segv=0:handle_sigbus=0:handle_abort=0

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
config_args=()
[ -n "$config" ] && config_args=(--config "$config")
cmake --install "$build" --prefix "$prefix" "${config_args[@]}" >/dev/null
mkdir -p "$prefix/bin"
# Two hosts: one with a DT_RUNPATH (what the toolchain gives by default), one
# with an old-style DT_RPATH (as pimgr has), which also serves the libraries
# it opens.
for dtags in new old; do
    host=probe_host
    [ $dtags = old ] && host=probe_host_rpath
    # shellcheck disable=SC2016,SC2086  # $ORIGIN is the loader's; the flags split on purpose
    "$cc" "$source/tests/safeload/journal_host.c" -I"$prefix/include" -I"$source/tests/support" $flags \
        -L"$prefix/$libdir" -lzqpluginmgr -lzqdatamgr -lzqruntime -lzqessential \
        -Wl,"--$([ $dtags = old ] && echo disable || echo enable)-new-dtags" \
        -Wl,-rpath,'$ORIGIN/../'"$libdir" -o "$prefix/bin/$host"
done

status=0
fail() { echo "FAILED ($1): $2"; status=1; }

tree=$work/tree
mkdir -p "$tree/bad" "$tree/later"
cp "$fixtures/alpha.dll" "$tree/a.dll"
cp "$fixtures/beta.dll" "$tree/later/b.dll"
for fault in fault_crash_linked fault_hang exit_fault; do cp "$fixtures/$fault.dll" "$tree/bad/$fault.dll"; done
expected=(
    "quarantined $tree/bad/fault_crash_linked.dll" "because crashed in the probe: signal 11"
    "quarantined $tree/bad/fault_hang.dll" "because did not finish within 3 s in the probe"
    "quarantined $tree/bad/exit_fault.dll" "because crashed in the probe at its exit: signal 11"
    "[0] Plugin <$tree/a.dll> loaded." "[0] Plugin <$tree/later/b.dll> loaded." "done"
)

# Replaces the installation's helper by a script that notes each start and
# then is the real helper.
count_starts() {
    local helper=$1/$libexecdir/zqpluginmgr/zqprobe
    mv "$helper" "$helper.real"
    printf '#!/bin/sh\necho started >> "%s"\nexec "%s" "$@"\n' "$1/starts" "$helper.real" >"$helper"
    chmod 755 "$helper"
    : >"$1/starts"
}

# One installation at root: two starts on the tree, then a start with
# /bin/true for the helper.
check_installation() {
    local label=$1 root=$2
    local host=$root/bin/probe_host helper
    helper=$(cd "$root/$libexecdir/zqpluginmgr" && pwd -P)/zqprobe
    rm -f "$work/journal"
    local first second
    first=$("$host" "$work/journal" "$tree" probe= 2>&1) || fail "$label" "first start ended with $?: $first"
    grep -Fxq "[0] Probe helper <$helper> in use." <<<"$first" || fail "$label" "the helper is not $helper: $first"
    for line in "${expected[@]}"; do
        grep -Fxq "$line" <<<"$first" || fail "$label" "first start did not say '$line': $first"
    done
    local old_style
    rm -f "$work/journal-rpath"
    old_style=$("$root/bin/probe_host_rpath" "$work/journal-rpath" "$tree" probe= 2>&1) ||
        fail "$label" "the DT_RPATH host ended with $?: $old_style"
    for line in "${expected[@]}"; do
        grep -Fxq "$line" <<<"$old_style" || fail "$label" "the DT_RPATH host did not say '$line': $old_style"
    done
    local starts
    starts=$(wc -l <"$root/starts")
    second=$("$host" "$work/journal" "$tree" probe= 2>&1) || fail "$label" "second start ended with $?: $second"
    grep -Fxq "[0] Plugin <$tree/a.dll> loaded." <<<"$second" || fail "$label" "second start: $second"
    grep -Fxq "[2] Plugin <$tree/bad/exit_fault.dll> quarantined: crashed in the probe at its exit: signal 11." \
        <<<"$second" || fail "$label" "second start let the exit fault in: $second"
    [ "$(wc -l <"$root/starts")" = "$starts" ] || fail "$label" "the second start started a helper"

    # /bin/true for the helper: named, not used, nothing blamed; no file the
    # journal does not know is mapped.
    cp "$helper" "$work/helper.kept"
    cp /bin/true "$helper"
    rm -f "$work/journal"
    local broken
    broken=$("$host" "$work/journal" "$tree" probe= list 2>&1) || fail "$label" "/bin/true start ended with $?: $broken"
    grep -Fxq "[2] Probe helper <$helper> cannot be used: it ended with exit status 0 before it greeted." \
        <<<"$broken" || fail "$label" "/bin/true was not named: $broken"
    grep -Fxq "[2] Plugin <$tree/a.dll> not loaded: it could not be probed." <<<"$broken" ||
        fail "$label" "a new file was not refused: $broken"
    if grep -Eq "^(quarantined|entry) " <<<"$broken"; then fail "$label" "a plugin was blamed: $broken"; fi
    cp "$work/helper.kept" "$helper"
    [ $status -eq 0 ] && echo "$label: ok"
}

count_starts "$prefix"
check_installation "installed at $prefix" "$prefix"

# A copy runs its own helper: the original is moved out of reach.
cp -a "$prefix" "$work/copy"
mv "$prefix" "$work/moved"
: >"$work/copy/starts"
printf '#!/bin/sh\necho started >> "%s"\nexec "%s" "$@"\n' "$work/copy/starts" \
    "$work/copy/$libexecdir/zqpluginmgr/zqprobe.real" >"$work/copy/$libexecdir/zqpluginmgr/zqprobe"
check_installation "a copy at $work/copy" "$work/copy"
mv "$work/moved" "$prefix"
exit $status
