#!/usr/bin/env bash
# pimgr_scan_test.sh <pimgr> <example plugin tree> <work dir> <drive> [runner...]
# Runs `pimgr scan` twice on a copy of the example tree and checks the
# manager's messages, the table rows and the counter plugin's count kept
# across the runs. The same lines are expected on every platform, paths in
# '/' form; only the order of the plugins follows the platform's listing.
# <drive> is put before the tree's path when it is given to pimgr ("Z:" for
# a Windows build run under Wine, "" natively); [runner...] runs the program
# (Wine's launcher for a Windows build).
set -euo pipefail
pimgr=$1 tree=$2 work=$3 drive=$4
shift 4
runner=("$@")

rm -rf "$work"
plugins=$work/plugins
# Only the plugin files: settings left by earlier runs must not leak in.
(cd "$tree" && find . -name '*.dll') | while read -r file; do
    mkdir -p "$plugins/$(dirname "$file")"
    cp "$tree/$file" "$plugins/$file"
done
shown=$drive$plugins

status=0
fail() { echo "FAILED: $*"; status=1; }
expect_line() { grep -Fxq -- "$2" <<<"$1" || fail "missing line: $2"; }
# pimgr's crash journal goes to a state directory of the test's own, never
# the home directory. Under Wine, which sets LOCALAPPDATA itself, it goes to
# the profile of the build's own Wine prefix.
export XDG_STATE_HOME=$work/state
# The program's output with the line ends of a Windows C library undone. Two
# of the examples are rejected on purpose, so pimgr's exit status is 1.
scan() {
    local code=0
    "${runner[@]}" "$pimgr" scan "$shown" >"$work/out" || code=$?
    tr -d '\r' <"$work/out"
    [ $code -eq 1 ] || { echo "pimgr scan exited with $code, not 1"; return 1; }
}

first=$(scan) || fail "the first scan: $first"
echo "$first"
expect_line "$first" "[notice] Plugin <$shown/hello.dll> loaded."
expect_line "$first" "[notice] Plugin <$shown/counter/counter.dll> loaded."
expect_line "$first" "[notice] Plugin <$shown/text/greetings/greeter.dll> loaded."
expect_line "$first" "[error] Plugin already loaded with this UUID."
expect_line "$first" "[error] Plugin <$shown/attic/impostor.dll> not loaded."
expect_line "$first" "[error] Missing function <zqpExit> in plugin <$shown/attic/broken/no_exit.dll>."
expect_line "$first" "[error] Plugin <$shown/attic/broken/no_exit.dll> not loaded."
expect_line "$first" "[notice] greeter: Good day from $shown/text/greetings"
messages=$(grep -c '^\[[a-z]*\] ' <<<"$first" || true)
[ "$messages" -eq 11 ] || fail "$messages messages, expected 11"
if [[ $first == *\\* ]]; then fail "a backslash in the output"; fi

table=$(tr -s ' ' <<<"$first")
expect_line "$table" "3 plugins registered, 2 rejected."
expect_line "$table" " hello 1.0.0 Example Works ea89c151-b299-4cd0-b0b3-3f5528eee072 $shown/hello.dll"
expect_line "$table" " counter 1.2.0 Example Works 120950a4-891b-42cf-b34e-f26f19cdd394 $shown/counter/counter.dll"
expect_line "$table" " greeter 0.9.1 Example Works a8d092f6-c09b-4af4-8892-d147363f3234 $shown/text/greetings/greeter.dll"
after_table=$(sed -n '/^Shutting down\.$/,$p' <<<"$first")
expect_line "$after_table" "[notice] hello: Goodbye."

expect_line "$first" "[notice] counter: this is run number 1"
[ -f "$plugins/counter/counter.ini" ] || fail "no settings file next to counter.dll"
second=$(scan) || fail "the second scan: $second"
expect_line "$second" "[notice] counter: this is run number 2"

[ $status -eq 0 ] && echo "pimgr scan: ok"
exit $status
