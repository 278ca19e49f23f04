#!/usr/bin/env bash
# example_host_test.sh <example_host> <example plugin tree> <work dir>
#                      <crashing plugin> <probe helper or ""> [runner...]
# Runs the example host twice on a copy of the example tree and checks its
# messages, its table and the counter plugin's count kept across the runs;
# then starts it as a crash-safe host (a crash journal and the probe) on a
# tree that also holds a plugin whose constructor crashes: the first start
# survives it, and the next keeps it out. An empty probe helper means the one
# the library finds itself. [runner...] runs the host (Wine's launcher for a
# Windows build).
set -euo pipefail
host=$1 tree=$2 work=$3 crasher=$4 helper=$5
shift 5
runner=("$@")
# A helper built with AddressSanitizer leaves crashes to the system, as one
# built without it does.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:handle_segv=0:handle_sigbus=0:handle_abort=0

rm -rf "$work"
plugins=$work/plugins

# copy_tree <to>: only the plugin files, since settings left by earlier runs
# must not leak in.
copy_tree() {
    (cd "$tree" && find . -name '*.dll') | while read -r file; do
        mkdir -p "$1/$(dirname "$file")"
        cp "$tree/$file" "$1/$file"
    done
}
copy_tree "$plugins"

status=0
fail() { echo "FAILED: $*"; status=1; }
expect_line() { grep -Fxq -- "$2" <<<"$1" || fail "missing line: $2"; }

# The host's output with the line ends of a Windows C library undone.
run_host() { "${runner[@]}" "$host" "$plugins" | tr -d '\r'; }

first=$(run_host) || fail "the host exited with $?"
echo "$first"
expect_line "$first" "[notice] Plugin <$plugins/hello.dll> loaded."
expect_line "$first" "[notice] Plugin <$plugins/counter/counter.dll> loaded."
expect_line "$first" "[notice] Plugin <$plugins/text/greetings/greeter.dll> loaded."
expect_line "$first" "[error] Plugin already loaded with this UUID."
expect_line "$first" "[error] Plugin <$plugins/attic/impostor.dll> not loaded."
expect_line "$first" "[error] Missing function <zqpExit> in plugin <$plugins/attic/broken/no_exit.dll>."
expect_line "$first" "[error] Plugin <$plugins/attic/broken/no_exit.dll> not loaded."
loaded=$(grep -c '^\[notice\] Plugin <.*> loaded\.$' <<<"$first" || true)
[ "$loaded" -eq 3 ] || fail "$loaded plugins reported loaded, expected 3"

# The table, with runs of blanks squeezed.
table=$(tr -s ' ' <<<"$first")
expect_line "$table" "3 plugins registered:"
expect_line "$table" " hello 1.0.0 Example Works ea89c151-b299-4cd0-b0b3-3f5528eee072 $plugins/hello.dll"
expect_line "$table" " counter 1.2.0 Example Works 120950a4-891b-42cf-b34e-f26f19cdd394 $plugins/counter/counter.dll"
expect_line "$table" " greeter 0.9.1 Example Works a8d092f6-c09b-4af4-8892-d147363f3234 $plugins/text/greetings/greeter.dll"

# Shutdown runs each plugin's zqpExit.
after_table=$(sed -n '/^Shutting down\.$/,$p' <<<"$first")
expect_line "$after_table" "[notice] hello: Goodbye."

# The counter keeps its count in counter.ini next to its file.
expect_line "$first" "[notice] counter: this is run number 1"
[ -f "$plugins/counter/counter.ini" ] || fail "no settings file next to counter.dll"
second=$(run_host) || fail "the second run exited with $?"
expect_line "$second" "[notice] counter: this is run number 2"

# A file named to drive the terminal: every control character, C1 control
# and stray byte of its name is printed as \xNN, printable UTF-8 as it is.
# Windows file names cannot hold control characters.
if [ ${#runner[@]} -eq 0 ]; then
    hostile=$work/hostile
    mkdir -p "$hostile"
    cp "$plugins/hello.dll" "$hostile/"$'he\e]0;owned\allo\n\xc2\x9b2J\xc3\xa9\xff.dll'
    escaped='he\x1b]0;owned\x07llo\x0a\xc2\x9b2J'$'\xc3\xa9''\xff.dll'
    third=$("$host" "$hostile") || fail "the host exited with $? on the hostile name"
    expect_line "$third" "[notice] Plugin <$hostile/$escaped> loaded."
    expect_line "$(tr -s ' ' <<<"$third")" " hello 1.0.0 Example Works ea89c151-b299-4cd0-b0b3-3f5528eee072 $hostile/$escaped"
    ! LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f\x9b]' <<<"$third" || fail "a control byte reached the output"
fi

# The crash-safe start: the crashing plugin is tried in the probe, kept out
# and quarantined, and the host goes on with the others.
safe=$work/safe
copy_tree "$safe"
cp "$crasher" "$safe/attic/crasher.dll"
journal=$work/journal
helper_argument=()
[ -n "$helper" ] && helper_argument=("$helper")
first_safe=$("${runner[@]}" "$host" "$safe" "$journal" "${helper_argument[@]}" | tr -d '\r') ||
    fail "the crash-safe host did not survive its first start (status $?)"
echo "$first_safe"
expect_line "$first_safe" "New plugin files are probed first."
grep -q "^\[kept out\] $safe/attic/crasher\.dll: crashed in the probe: " <<<"$first_safe" ||
    fail "the crashing plugin was not kept out on the first start"
expect_line "$first_safe" "[error] Plugin <$safe/attic/crasher.dll> not loaded."
expect_line "$first_safe" "3 plugins registered:"
quarantined=$(sed -n '/^Quarantined:$/,/^$/p' <<<"$first_safe")
grep -q '^  .*[/\\]attic[/\\]crasher\.dll: crashed in the probe: ' <<<"$quarantined" ||
    fail "the crashing plugin is not listed as quarantined"
expect_line "$first_safe" "[notice] hello: Goodbye."

# The next start keeps it out by the journal alone, with no probe named.
second_safe=$("${runner[@]}" "$host" "$safe" "$journal" | tr -d '\r') ||
    fail "the crash-safe host did not survive its second start (status $?)"
echo "$second_safe"
grep -q "^\[error\] Plugin <$safe/attic/crasher\.dll> quarantined: crashed in the probe: " <<<"$second_safe" ||
    fail "the quarantined plugin was not kept out on the second start"
expect_line "$second_safe" "3 plugins registered:"

[ $status -eq 0 ] && echo "example host: ok"
exit $status
