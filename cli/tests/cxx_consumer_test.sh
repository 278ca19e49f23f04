#!/usr/bin/env bash
# cxx_consumer_test.sh <build dir> <work dir> <config> <generator> <c++ compiler>
# A C++ host built against the installed package by a project that asks for
# CMake 3.22 (the oldest we support) and C++14: linking zqpluginmgr::zqpluginmgr
# raises the target to C++17, so zqpluginmgr.hpp compiles. Compiled by hand as
# C++14, the header stops with an error that names C++17.
set -euo pipefail
build=$1 work=$2 config=$3 generator=$4 cxx=$5

rm -rf "$work"
mkdir -p "$work/project"
prefix=$work/prefix
config_args=()
[ -n "$config" ] && config_args=(--config "$config")
cmake --install "$build" --prefix "$prefix" "${config_args[@]}" >/dev/null

cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(cxx_consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 14)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(zqpluginmgr CONFIG REQUIRED)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE zqpluginmgr::zqpluginmgr)
CMAKE
cat >"$work/project/host.cpp" <<'CPP'
#include <zqpluginmgr.hpp>
int main() { return zq::plugin_count(); }
CPP

status=0
cmake -S "$work/project" -B "$work/project/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null || { echo "FAILED: configure"; status=1; }
cmake --build "$work/project/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; echo "FAILED: a C++14 project could not use zqpluginmgr.hpp"; status=1; }

if "$cxx" -std=c++14 -fsyntax-only -I"$prefix/include" "$work/project/host.cpp" 2>"$work/cxx14.log"; then
    echo "FAILED: zqpluginmgr.hpp compiled as C++14"; status=1
elif ! grep -q "C++17" "$work/cxx14.log"; then
    cat "$work/cxx14.log"; echo "FAILED: the error does not name C++17"; status=1
fi
[ $status -eq 0 ] && echo "C++ consumer: ok"
exit $status
