#!/usr/bin/env bash
# install_test.sh <build dir> <prefix> <config> <libdir> <includedir> <bindir> <examples built: ON|OFF>
#                 <pimgr built: ON|OFF> <libexecdir, or none where no probe helper is built>
# Installs the build into a fresh prefix and checks the layout: the five C
# headers and the C++ one flat in the include directory, the four shared
# libraries, the probe helper, the CMake package with zq_add_plugin, the
# pkg-config file, pimgr and the example plugins, and nothing else.
set -euo pipefail
build=$1 prefix=$2 config=$3 libdir=$4 includedir=$5 bindir=$6 examples=$7 cli=$8 libexecdir=$9

rm -rf "$prefix"
config_args=()
[ -n "$config" ] && config_args=(--config "$config")
cmake --install "$build" --prefix "$prefix" "${config_args[@]}" >/dev/null

status=0
fail() { echo "FAILED: $*"; status=1; }

for header in zqpluginmgr.h zqplugin.h zqessential.h zqruntime.h zqdatamgr.h zqpluginmgr.hpp; do
    [ -f "$prefix/$includedir/$header" ] || fail "missing $includedir/$header"
done
for library in zqpluginmgr zqessential zqruntime zqdatamgr; do
    # The unversioned name is what -l and the CMake package link against.
    [ -e "$prefix/$libdir/lib$library.so" ] || fail "missing $libdir/lib$library.so"
done
for file in zqpluginmgrConfig.cmake zqpluginmgrConfigVersion.cmake zqpluginmgrTargets.cmake ZqPlugin.cmake; do
    [ -f "$prefix/$libdir/cmake/zqpluginmgr/$file" ] || fail "missing $libdir/cmake/zqpluginmgr/$file"
done
[ -f "$prefix/$libdir/pkgconfig/zqpluginmgr.pc" ] || fail "missing $libdir/pkgconfig/zqpluginmgr.pc"
if [ "$cli" = ON ] && [ ! -x "$prefix/$bindir/pimgr" ]; then fail "missing $bindir/pimgr"; fi
if [ "$libexecdir" != none ] && [ ! -x "$prefix/$libexecdir/zqpluginmgr/zqprobe" ]; then
    fail "missing $libexecdir/zqpluginmgr/zqprobe"
fi
examples_dir=$libdir/zqpluginmgr/example-plugins
if [ "$examples" = ON ]; then
    for plugin in hello.dll counter/counter.dll text/greetings/greeter.dll attic/impostor.dll attic/broken/no_exit.dll; do
        [ -f "$prefix/$examples_dir/$plugin" ] || fail "missing $examples_dir/$plugin"
    done
fi

# Nothing else may be installed: no test programs, fixtures or private headers.
allowed="^($includedir/zq(pluginmgr|plugin|essential|runtime|datamgr)\.h|$includedir/zqpluginmgr\.hpp"
allowed+="|$libdir/libzq(pluginmgr|essential|runtime|datamgr)\.so(\.[0-9]+)*"
allowed+="|$libdir/cmake/zqpluginmgr/(zqpluginmgr(Config|ConfigVersion|Targets|Targets-[a-z]+)|ZqPlugin)\.cmake"
allowed+="|$bindir/pimgr|$libexecdir/zqpluginmgr/zqprobe|$examples_dir/([a-z_]+/)*[a-z_]+\.dll"
allowed+="|$libdir/pkgconfig/zqpluginmgr\.pc)$"
unexpected=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -Ev "$allowed" || true)
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"

[ $status -eq 0 ] && echo "install layout in $prefix: ok"
exit $status
