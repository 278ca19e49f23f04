#!/usr/bin/env bash
# Builds the example host and plugins (in build/release, as far as needed) and
# runs the host on the example plugin tree. Each run bumps the counter plugin's
# count, which it keeps in its settings file next to it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

zq_ensure_packages
zq_section "Building the example host and plugins ($ZQ_RELEASE_DIR)"
zq_configure "$ZQ_RELEASE_DIR" "${ZQ_RELEASE_ARGS[@]}" >/dev/null
zq_build "$ZQ_RELEASE_DIR" zq_examples

zq_section "Running the example host"
exec "$ZQ_RELEASE_DIR/bin/example_host" "$ZQ_RELEASE_DIR/example-plugins"
