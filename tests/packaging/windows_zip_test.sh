#!/usr/bin/env bash
# windows_zip_test.sh <build dir> <exports dir>
# Makes the Windows ZIP with cpack and checks what it holds: the four DLLs,
# pimgr.exe and the probe helper zqprobe.exe beside them, the headers, an import library and a .def file per DLL (the
# .def listing exactly the DLL's exports), and the CMake package.
set -euo pipefail
build=$1 exports=$2

cpack --config "$build/CPackConfig.cmake" -G ZIP >/dev/null
zip=$(ls "$build"/package/zqpluginmgr-*-win64.zip)
listing=$(cmake -E tar tf "$zip")
top=$(basename "$zip" .zip)
extracted=$build/package/extracted
rm -rf "$extracted"
mkdir -p "$extracted"
(cd "$extracted" && cmake -E tar xf "$zip")

status=0
fail() { echo "FAILED: $*"; status=1; }
expect=(bin/pimgr.exe bin/zqprobe.exe lib/cmake/zqpluginmgr/zqpluginmgrConfig.cmake lib/cmake/zqpluginmgr/ZqPlugin.cmake
        include/zqpluginmgr.h include/zqplugin.h include/zqessential.h include/zqruntime.h include/zqdatamgr.h
        include/zqpluginmgr.hpp)
for library in zqpluginmgr zqessential zqruntime zqdatamgr; do
    expect+=("bin/$library.dll" "lib/$library.dll.a" "lib/$library.def")
    def=$extracted/$top/lib/$library.def
    [ -f "$def" ] || continue
    # The names under EXPORTS, without ordinals or decorations.
    listed=$(sed -n '/^EXPORTS/,$ { /^EXPORTS/d; s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p }' "$def" | sort)
    diff -u --label "expected" --label "$library.def" <(sort "$exports/$library.txt") <(echo "$listed") ||
        fail "$library.def does not list exactly the DLL's exports"
done
for file in "${expect[@]}"; do
    grep -Fxq "$top/$file" <<<"$listing" || fail "the ZIP lacks $file"
done
[ $status -eq 0 ] && echo "$(basename "$zip"): $(wc -l <<<"$listing") entries, as expected"
exit $status
