#!/usr/bin/env bash
# example_host_test.sh <example_host> <example plugin tree> <work dir> [runner...]
# Runs the example host twice on a copy of the example tree and checks its
# messages, its table and the counter plugin's count kept across the runs.
# [runner...] runs the host (Wine's launcher for a Windows build).
set -euo pipefail
host=$1 tree=$2 work=$3
shift 3
runner=("$@")

rm -rf "$work"
plugins=$work/plugins
# Only the plugin files: settings left by earlier runs must not leak in.
(cd "$tree" && find . -name '*.dll') | while read -r file; do
    mkdir -p "$plugins/$(dirname "$file")"
    cp "$tree/$file" "$plugins/$file"
done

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

[ $status -eq 0 ] && echo "example host: ok"
exit $status
