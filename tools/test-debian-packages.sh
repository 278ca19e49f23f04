#!/usr/bin/env bash
# Builds the Debian packages (dpkg-buildpackage -b) from a copy of the tree,
# checks them with lintian and checks their layout, installs them, builds the
# README's C host, a `pimgr new` plugin and the example sources the -dev
# package ships against /usr (CMake package and pkg-config), runs them without
# LD_LIBRARY_PATH, and purges the packages again: the machine ends with the
# same packages it had. Needs root (or sudo) for apt-get. Runs one at
# a time per machine; exits non-zero when any step fails.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
export LC_ALL=C  # one sort order for sort and comm

PACKAGES=(libzqpluginmgr0 libzqpluginmgr-dev pimgr)
SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zq-packages.XXXXXX")
BEFORE=$WORK/packages-before
INSTALLED=0

installed_packages() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 == "ii" { print $2 }' | sort; }
fail() { echo "FAILED: $*"; exit 1; }

# Purges what the stage installed, the packages' dependencies included, and
# checks that the machine has the packages it had before.
restore_machine() {
    [ $INSTALLED -eq 1 ] || return 0
    INSTALLED=0
    local added
    added=$(comm -13 "$BEFORE" <(installed_packages) | paste -sd ' ' -)
    # shellcheck disable=SC2086  # one word per package
    [ -n "$added" ] && DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get purge -y -q $added >/dev/null
    if ! diff "$BEFORE" <(installed_packages); then
        echo "FAILED: the installed packages differ from before the stage"
        return 1
    fi
    local leftover
    leftover=$(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null | grep -v '^un ' || true)
    [ -z "$leftover" ] || { echo "FAILED: not purged: $leftover"; return 1; }
    echo "packages purged; the installed packages are as before"
}

finish() {
    local status=$?
    restore_machine || status=1
    rm -rf "$WORK"
    exit $status
}

# A copy of the tree as git sees it (tracked and new files, not the ignored
# build folders), so that the build leaves the checkout alone.
copy_tree() {
    mkdir -p "$WORK/src"
    if git -C "$ZQ_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        # shellcheck disable=SC2016  # the little script expands its own arguments
        (cd "$ZQ_ROOT" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
            tar --null -T - -cf -) | tar -xf - -C "$WORK/src"
    else
        tar -C "$ZQ_ROOT" --exclude=./build -cf - . | tar -xf - -C "$WORK/src"
    fi
}

build_packages() {
    zq_section "packages: dpkg-buildpackage -b"
    copy_tree
    # No debug-symbol packages: nothing here installs them.
    export DEB_BUILD_OPTIONS="noddebs ${DEB_BUILD_OPTIONS:-}"
    if ! (cd "$WORK/src" && dpkg-buildpackage -b -us -uc -J"$ZQ_JOBS") >"$WORK/build.log" 2>&1; then
        tail -40 "$WORK/build.log"
        fail "dpkg-buildpackage"
    fi
    ls "$WORK"/*.deb
    zq_section "packages: lintian"
    lintian --fail-on error --tag-display-limit 0 "$WORK"/*.changes || fail "lintian reports errors"
}

# What the packages hold: no plugin file where a scan would write settings
# into system directories (the examples are sources under /usr/share/doc),
# the reference manual in the -dev package.
check_layout() {
    zq_section "packages: layout"
    local deb contents=$WORK/contents
    for deb in "$WORK"/*.deb; do dpkg-deb -c "$deb"; done | awk '{ print $6 }' | sed 's|^\./|/|' >"$contents"
    local plugins
    plugins=$(grep -E '\.dll$' "$contents" || true)
    [ -z "$plugins" ] || fail "plugin files installed: $plugins"
    local doc=/usr/share/doc/libzqpluginmgr-dev
    local expected
    for expected in "$doc/reference.md(\.gz)?" "$doc/examples/CMakeLists.txt" "$doc/examples/plugins/hello.c" \
        "$doc/examples/host/example_host.c"; do
        grep -Eqx "$expected" "$contents" || fail "no $expected in the packages"
    done
    echo "layout: ok"
}

install_packages() {
    zq_section "packages: apt-get install"
    installed_packages >"$BEFORE"
    local present
    present=$(comm -12 <(sed 's/:.*//' "$BEFORE" | sort) <(printf '%s\n' "${PACKAGES[@]}" | sort) | paste -sd ' ' -)
    [ -z "$present" ] || fail "already installed, not touched: $present"
    INSTALLED=1
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -q --no-install-recommends "$WORK"/*.deb \
        >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "apt-get install"; }
}

# expect_output <what> <pattern> <command...>: runs the command and checks
# its status and that a line of its output matches the pattern (grep -E).
expect_output() {
    local what=$1 pattern=$2 output
    shift 2
    output=$("$@" 2>&1) || { echo "$output"; fail "$what exited with an error"; }
    grep -Eq -- "$pattern" <<<"$output" || { echo "$output"; fail "$what printed no line matching '$pattern'"; }
    echo "$what: ok"
}

# uses_system_libraries <program>: every library of ours comes from the
# system's multiarch directory.
uses_system_libraries() {
    local multiarch resolved
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    resolved=$(ldd "$1" | awk '$1 ~ /^libzq/ { print $1, $3 }')
    [ -n "$resolved" ] || fail "$1 links none of the libraries"
    # /lib is /usr/lib on a merged-/usr system.
    if grep -Ev " (/usr)?/lib/$multiarch/libzq" <<<"$resolved"; then fail "$1 uses libraries from elsewhere"; fi
}

# The host of the README's "Hosting plugins" section, as printed there.
write_readme_host() {
    mkdir -p "$WORK/host"
    awk '/^## Hosting plugins/ { section = 1 }
         section && /^```c$/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside' "$ZQ_ROOT/README.md" >"$WORK/host/host.c"
    grep -q 'PIMGR_Init' "$WORK/host/host.c" || fail "no C host found in README.md"
    cat >"$WORK/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(readme_host LANGUAGES C)
find_package(zqpluginmgr CONFIG REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE zqpluginmgr::zqpluginmgr)
CMAKE
}

# Builds with CMake against /usr only: no prefix path, no package registry.
cmake_build() {
    if ! cmake -S "$1" -B "$2" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$2.log" 2>&1 ||
        ! cmake --build "$2" >>"$2.log" 2>&1; then
        cat "$2.log"
        fail "building $1 with CMake"
    fi
}

build_against_system() {
    zq_section "packages: a host and a plugin built against /usr"
    unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
    write_readme_host
    cmake_build "$WORK/host" "$WORK/host-cmake"
    (cd "$WORK" && pimgr new echo >/dev/null) || fail "pimgr new echo"
    cmake_build "$WORK/echo" "$WORK/echo-build"
    mkdir -p "$WORK/host-cmake/plugins" "$WORK/host-pkgconfig/plugins"
    cp "$WORK/echo-build/echo.dll" "$WORK/host-cmake/plugins/" || fail "pimgr new's project built no echo.dll"
    local flags
    flags=$(pkg-config --cflags --libs zqpluginmgr) || fail "pkg-config zqpluginmgr"
    # shellcheck disable=SC2086  # pkg-config's flags are separate words
    cc "$WORK/host/host.c" $flags -o "$WORK/host-pkgconfig/host" || fail "building the host with pkg-config"
    # shellcheck disable=SC2086
    cc -shared -fPIC "$WORK/echo/echo.c" $flags -o "$WORK/host-pkgconfig/plugins/echo.dll" ||
        fail "building the plugin with pkg-config"
    build_examples
}

# The example sources of the -dev package, built in a directory of our own.
build_examples() {
    cmake_build /usr/share/doc/libzqpluginmgr-dev/examples "$WORK/examples"
}

# pimgr scan of the built examples, two of which are rejected on purpose
# (exit status 1); its crash journal stays in the work directory, and new
# files go to the probe helper the package installed (pimgr names the helper
# only when it cannot start it).
scan_examples() {
    local code=0 output
    output=$(XDG_STATE_HOME=$WORK/state pimgr scan "$WORK/examples/example-plugins" 2>&1) || code=$?
    printf '%s\n' "$output"
    [ $code -eq 1 ] && ! grep -q 'probe helper' <<<"$output"
}

run_against_system() {
    zq_section "packages: run without LD_LIBRARY_PATH"
    local how
    for how in cmake pkgconfig; do
        uses_system_libraries "$WORK/host-$how/host"
        expect_output "pimgr check, $how plugin" ': loaded' pimgr check "$WORK/host-$how/plugins/echo.dll"
        # The README host prints the name of each plugin it loaded.
        expect_output "README host, $how" '^echo$' env -C "$WORK/host-$how" ./host
    done
    uses_system_libraries "$WORK/examples/example_host"
    expect_output "pimgr scan of the example plugins" '[[:space:]]hello[[:space:]]' scan_examples
    expect_output "example host" '^3 plugins registered' "$WORK/examples/example_host" "$WORK/examples/example-plugins"
}

# The probe where a packaged host runs: the package's pimgr on a tree of the
# echo plugin and harmful ones built against /usr (a constructor that crashes
# in a plugin that needs the library, one that hangs, a destructor that
# crashes at exit only). The first scan ends normally with the helper the
# package installed, echo loaded and each harmful file quarantined; the next
# keeps them out by the journal alone.
probe_from_package() {
    zq_section "packages: the probe from the installed package"
    local fixtures=$WORK/src/tests/safeload/fixtures tree=$WORK/probe-tree state=$WORK/probe-state flags
    flags=$(pkg-config --cflags --libs zqpluginmgr) || fail "pkg-config zqpluginmgr"
    mkdir -p "$tree/bad" "$state"
    cp "$WORK/echo-build/echo.dll" "$tree/"
    local uuid=e4eaaaf2-d142-11e1-b3e4-0800276200
    # shellcheck disable=SC2086  # pkg-config's flags are separate words
    if ! { cc -shared -fPIC "$fixtures/constructor_fault.c" $flags -DFAULT_CRASH -DFAULT_LINKED \
        -DFAULT_TAG='"crash_linked"' -DFAULT_UUID="\"${uuid}01\"" -o "$tree/bad/crash_linked.dll" &&
        cc -shared -fPIC "$fixtures/constructor_fault.c" $flags -DFAULT_HANG \
            -DFAULT_TAG='"hang"' -DFAULT_UUID="\"${uuid}02\"" -o "$tree/bad/hang.dll" &&
        cc -shared -fPIC -Wl,-z,nodelete "$fixtures/exit_fault.c" $flags -o "$tree/bad/exit_fault.dll"; }; then
        fail "building the harmful plugins against /usr"
    fi
    local helper first code=0
    helper=$(dirname "$(ldd "$(command -v pimgr)" | awk '$1 ~ /^libzqpluginmgr/ { print $3 }')")/zqpluginmgr/zqprobe
    helper=$(readlink -f "$helper")
    first=$(XDG_STATE_HOME=$state pimgr scan "$tree" 2>&1) || code=$?
    printf '%s\n' "$first"
    [ $code -eq 1 ] || fail "the first scan with harmful plugins ended with $code"
    local line
    for line in "Probe: on ($helper)" "Plugin <$tree/echo.dll> loaded." \
        "Plugin <$tree/bad/crash_linked.dll> crashed in the probe: signal 11" \
        "Plugin <$tree/bad/exit_fault.dll> crashed in the probe at its exit: signal 11"; do
        grep -Fq -- "$line" <<<"$first" || fail "the first scan did not say '$line'"
    done
    grep -Fq "Plugin <$tree/bad/hang.dll> did not finish within" <<<"$first" || fail "the hang was not contained"
    local second
    code=0
    second=$(XDG_STATE_HOME=$state pimgr scan "$tree" 2>&1) || code=$?
    [ $code -eq 1 ] || { printf '%s\n' "$second"; fail "the second scan ended with $code"; }
    grep -Fq "Plugin <$tree/echo.dll> loaded." <<<"$second" || fail "the second scan lost echo: $second"
    for line in crash_linked hang exit_fault; do
        grep -Fq "Plugin <$tree/bad/$line.dll> quarantined:" <<<"$second" ||
            fail "the second scan let $line in: $second"
    done
    echo "probe from the package: ok"
}

trap finish EXIT
zq_ensure_packages || exit 1
exec 9>/var/lock/zqpluginmgr-packages.lock
flock 9
build_packages
check_layout
install_packages
build_against_system
run_against_system
probe_from_package
echo "Debian packages: ok"
