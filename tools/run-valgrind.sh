#!/usr/bin/env bash
# Runs the whole test suite under Valgrind's memcheck: builds build/valgrind
# (Debug, no sanitizers) and runs every test with ctest -T memcheck. Every
# process counts, the test programs, the programs they start (exec'd hosts,
# re-executed death tests) and the children they fork, with the plugins they
# load, also when a shell started them; system programs found on the PATH
# (the compilers and cmake of the packaging tests) are not traced. A test fails on any memcheck error and
# on any leak (definitely, indirectly or possibly lost) in any of its
# processes; the exit status is non-zero when any test fails.
#
#   tools/run-valgrind.sh [ctest arguments...]      e.g. -R Hostile
#
# Each process writes its own log, build/valgrind/memcheck/<test>.<pid>.log;
# ctest gathers them per test in build/valgrind/Testing/Temporary/. Not part
# of the test command: the suite takes several minutes under Valgrind.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ZQ_PACKAGES+=(valgrind)
DIR=$ZQ_ROOT/build/valgrind
LOGS=$DIR/memcheck

zq_ensure_packages || exit 1
zq_section "valgrind: configure ($DIR)"
zq_configure_preset valgrind || exit 1
zq_section "valgrind: build"
zq_build_preset valgrind || exit 1

# ctest hands Valgrind one log file per test, but every process that Valgrind
# follows would truncate it again. The launcher gives each process a file of
# its own and joins them into the one ctest reads. Its name holds "valgrind"
# so that ctest treats it as Valgrind. The log directory is writable by all:
# some tests fork children that give up root's privileges.
rm -rf "$LOGS"
mkdir -p "$LOGS"
chmod 1777 "$LOGS"
LAUNCHER=$DIR/valgrind-per-process
cat > "$LAUNCHER" <<EOF
#!/usr/bin/env bash
options=()
ctest_log=
while [ \$# -gt 0 ] && [ "\${1#--}" != "\$1" ]; do
    case \$1 in
        --log-file=*) ctest_log=\${1#--log-file=} ;;
        *) options+=("\$1") ;;
    esac
    shift
done
name=\$(basename "\${ctest_log:-memcheck}" .log)
rm -f "$LOGS/\$name".*.log
valgrind "\${options[@]}" --log-file="$LOGS/\$name.%p.log" "\$@"
status=\$?
[ -n "\$ctest_log" ] && cat "$LOGS/\$name".*.log > "\$ctest_log" 2>/dev/null
exit \$status
EOF
chmod +x "$LAUNCHER"

SUPPRESSIONS=$ZQ_ROOT/tools/valgrind.supp
# shellcheck disable=SC2054  # the commas separate the values of one option
OPTIONS=(
    --error-exitcode=99
    --leak-check=full
    --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible
    --trace-children=yes
    # Programs found on the PATH (/usr/bin/cmake, the compilers) are not
    # traced; /bin/sh, which popen() starts by that name, is, and so are the
    # hosts it runs.
    "--trace-children-skip=/usr/*,/sbin/*,/lib/*,/lib64/*"
    # pimgr check --isolated and scan --isolated load in children of their
    # own with a time limit (pimgr __load-one FILE, pimgr __scan-tree ...);
    # the tests give them plugins that crash or hang on purpose. Traced, such
    # a child would not even start within its limit, and its crash is what
    # the test wants to see.
    --trace-children-skip-by-arg=__load-one,__scan-tree
    --num-callers=40
)
[ -f "$SUPPRESSIONS" ] && OPTIONS+=("--suppressions=$SUPPRESSIONS")

# The crash test starts and kills a writer process 20 to 60 times; under
# Valgrind that takes minutes, more than the two its ctest time limit allows.
# A full run gives it a pass of its own without that limit.
LONG_TESTS='^TextioCrash\.'
LONG_PROGRAM=$DIR/bin/datamgr_crash_test
EXCLUDE=()
[ $# -eq 0 ] && EXCLUDE=(-E "$LONG_TESTS")

zq_section "valgrind: test"
ctest --test-dir "$DIR" -T memcheck --no-tests=error -j"$ZQ_JOBS" \
    --overwrite "MemoryCheckCommand=$LAUNCHER" \
    --overwrite "MemoryCheckCommandOptions=${OPTIONS[*]}" \
    "${EXCLUDE[@]}" "$@"
status=$?

if [ $# -eq 0 ]; then
    zq_section "valgrind: $LONG_TESTS without a time limit"
    long_log=$DIR/Testing/Temporary/MemoryChecker.long.log
    "$LAUNCHER" "${OPTIONS[@]}" --log-file="$long_log" "$LONG_PROGRAM" --gtest_filter='TextioCrash.*'
    long_status=$?
    echo "exit status $long_status; memcheck log: $long_log"
    [ $long_status -ne 0 ] && status=1
fi

# A process that dies by a signal (a death test's child does) ends with that
# signal, not with Valgrind's error status, so its errors are read from its
# log.
zq_section "valgrind: processes with errors or leaks"
if grep -l 'ERROR SUMMARY: [1-9]' "$LOGS"/*.log 2>/dev/null; then
    status=1
else
    echo "none"
fi

if [ $status -ne 0 ]; then
    echo "memcheck found errors or leaks, or a test failed: see $LOGS/ and $DIR/Testing/Temporary/MemoryChecker.*.log" >&2
fi
exit $status
