#!/usr/bin/env bash
# consumer_test.sh cmake|pkgconfig <prefix> <libdir> <consumer source dir> <work dir> <cc> <generator> <extra flags>
# Builds the consumer host against the installed prefix only, through the
# CMake package or through pkg-config, runs it, and checks that it used the
# installed libraries and that the package names the probe helper. Extra
# flags (the sanitizers of a sanitized build) go to compiling and linking,
# since a sanitized library needs a sanitized host.
set -euo pipefail
mode=$1 prefix=$2 libdir=$3 source=$4 work=$5 cc=$6 generator=$7 flags=$8

rm -rf "$work"
mkdir -p "$work"
case $mode in
cmake)
    cmake -S "$source" -B "$work" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$work" >/dev/null
    host=$work/consumer_host
    ;;
pkgconfig)
    # Only the prefix's .pc files are visible.
    export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
    unset PKG_CONFIG_PATH
    host=$work/consumer_host
    # shellcheck disable=SC2046,SC2086  # word splitting of the flags is meant
    "$cc" "$source/consumer_host.c" $(pkg-config --cflags --libs zqpluginmgr) $flags -o "$host"
    helper=$(pkg-config --variable=probe_helper zqpluginmgr)
    case $helper in
    "$prefix"/*) [ -x "$helper" ] || { echo "FAILED: probe_helper '$helper' is no program"; exit 1; } ;;
    *) echo "FAILED: probe_helper '$helper' is not in $prefix"; exit 1 ;;
    esac
    export LD_LIBRARY_PATH=$prefix/$libdir
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

output=$("$host")
echo "$output"
grep -Fxq "consumer: ok" <<<"$output" || { echo "FAILED: the consumer host did not report ok"; exit 1; }

status=0
for library in zqpluginmgr zqessential zqruntime zqdatamgr; do
    resolved=$(ldd "$host" | awk -v name="lib$library.so" 'index($1, name) == 1 { print $3 }')
    case $resolved in
    "$prefix/$libdir"/*) ;;
    *) echo "FAILED: lib$library resolves to '${resolved}', not into $prefix/$libdir"; status=1 ;;
    esac
done
exit $status
