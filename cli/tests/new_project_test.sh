#!/usr/bin/env bash
# new_project_test.sh <build dir> <work dir> <config> <bindir> <generator> <cc> <examples built: ON|OFF>
# What a plugin author does with an installed package: pimgr new, a build of
# the project with CMAKE_PREFIX_PATH=<prefix>, and pimgr check on the result,
# which must accept it. Uses the installed pimgr, so its library path and the
# installed example tree are checked too.
set -euo pipefail
build=$1 work=$2 config=$3 bindir=$4 generator=$5 cc=$6 examples=$7

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
config_args=()
[ -n "$config" ] && config_args=(--config "$config")
cmake --install "$build" --prefix "$prefix" "${config_args[@]}" >/dev/null
pimgr=$prefix/$bindir/pimgr

status=0
fail() { echo "FAILED: $*"; status=1; }

(cd "$work" && env -u LD_LIBRARY_PATH "$pimgr" new echo) || fail "pimgr new exited with $?"
if [ ! -f "$work/echo/echo.c" ] || [ ! -f "$work/echo/CMakeLists.txt" ]; then fail "pimgr new wrote no project"; fi

cmake -S "$work/echo" -B "$work/echo/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null || fail "configure failed"
cmake --build "$work/echo/build" >/dev/null || fail "build failed"
plugin=$work/echo/build/echo.dll
[ -f "$plugin" ] || fail "no echo.dll built"

check=$(env -u LD_LIBRARY_PATH "$pimgr" check "$plugin") || fail "pimgr check exited with $?"
echo "$check"
grep -q "^$plugin: loaded (echo 0.1.0, Unknown Vendor, " <<<"$check" || fail "pimgr check did not accept echo.dll"

# Only the plugin symbols are exported.
exported=$(nm -D --defined-only "$plugin" | awk '{ print $NF }' | grep -v '^_' | sort | paste -sd ' ' -)
[ "$exported" = "zqpExit zqpIDString zqpInit zqpUUIDString zqpVendor zqpVersion" ] ||
    fail "echo.dll exports: $exported"

# The installed pimgr scans the installed example tree when given no directory.
if [ "$examples" = ON ]; then
    # Two of the examples are rejected on purpose: exit status 1. The crash
    # journal goes to the work directory, not the home directory.
    code=0
    scan=$(cd / && env -u LD_LIBRARY_PATH XDG_STATE_HOME="$work/state" "$pimgr" scan) || code=$?
    [ $code -eq 1 ] || fail "pimgr scan exited with $code, not 1"
    grep -q "^Scanning $prefix/" <<<"$scan" || fail "pimgr scan did not scan inside $prefix"
    grep -q "^3 plugins registered, 2 rejected.$" <<<"$scan" || { echo "$scan"; fail "the installed example tree was not scanned"; }
fi

[ $status -eq 0 ] && echo "new project: ok"
exit $status
