#!/usr/bin/env bash
# readme_walkthrough_test.sh <source dir> <build dir> <work dir>
# Runs the README's pimgr walk-through (the sh block after the walkthrough
# marker) and then its uninstall line, as they stand, in a scratch directory
# whose build/release is this build and whose $HOME is a fresh one.
set -euo pipefail
source=$1 build=$2 work=$3

rm -rf "$work"
mkdir -p "$work/home" "$work/build"
ln -s "$build" "$work/build/release"

block() { # block <marker line or heading>: the first sh block after it
    awk -v start="$1" '
        index($0, start) == 1 { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$source/README.md"
}
walkthrough=$(block '<!-- walkthrough -->')
uninstall=$(block 'To uninstall,')
[ -n "$walkthrough" ] || { echo "FAILED: no walk-through in README.md"; exit 1; }
[ -n "$uninstall" ] || { echo "FAILED: no uninstall line in README.md"; exit 1; }

cd "$work"
export HOME=$work/home
unset LD_LIBRARY_PATH
printf '%s\n' "$walkthrough"
bash -euo pipefail -c "$walkthrough" || { echo "FAILED: the walk-through"; exit 1; }
[ -x "$HOME/zq/bin/pimgr" ] || { echo "FAILED: nothing installed"; exit 1; }
printf '%s\n' "$uninstall"
bash -euo pipefail -c "$uninstall" || { echo "FAILED: the uninstall line"; exit 1; }
left=$(find "$HOME/zq" -type f | head -5)
[ -z "$left" ] || { echo "FAILED: the uninstall left files: $left"; exit 1; }
echo "README walk-through: ok"
