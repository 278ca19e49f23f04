#!/usr/bin/env bash
# Builds pimgr, the probe helper and the example plugins (in build/release, as
# far as needed) and runs `pimgr scan` on the example plugin tree, with the
# probe (the library finds the helper in the build tree): every message the
# manager sends, the table of registered plugins, then the shutdown. Each run bumps
# the counter plugin's count, which it keeps in its settings file next to it.
# Arguments are passed on to pimgr scan (e.g. --json). Exits 0 when pimgr
# reports the expected rejections (its exit status 1), otherwise with pimgr's
# status. Everything but pimgr's own output goes to standard error, so that
# `--json` gives one document on standard output.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

exec 3>&1 1>&2
zq_ensure_packages
zq_section "Building pimgr, the probe helper and the example plugins ($ZQ_RELEASE_DIR)"
zq_configure_preset release >/dev/null
zq_build_preset release pimgr zqprobe zq_examples
# The library finds its helper beside itself in the build tree (bin/ beside
# lib/): the scan probes every file it has not seen before.
probe=$ZQ_RELEASE_DIR/bin/zqprobe
if [ -x "$probe" ]; then
    echo "New files are probed first, in $probe"
else
    echo "No probe helper at $probe: the scan runs without the probe"
fi

zq_section "pimgr scan $ZQ_RELEASE_DIR/example-plugins"
status=0
"$ZQ_RELEASE_DIR/bin/pimgr" scan "$ZQ_RELEASE_DIR/example-plugins" "$@" 1>&3 3>&- || status=$?
# pimgr says 1 when any file was rejected, and two of the examples are made to
# be rejected: that is the demonstration working. Anything else is passed on.
if [ "$status" = 1 ]; then
    echo "(pimgr exited 1: the two examples made to be rejected were rejected, as intended)"
    exit 0
fi
exit "$status"
