# shellcheck shell=bash
# Helpers shared by the tools/ scripts: section headers, the package check and
# the build steps. Source it; it defines functions and variables only.

ZQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZQ_JOBS=$(nproc 2>/dev/null || echo 2)

# What a fresh Debian 12 machine needs to build and test everything.
ZQ_PACKAGES=(cmake g++ make libgtest-dev libbenchmark-dev pkg-config libcli11-dev nlohmann-json3-dev)
# The fuzz stage builds with clang's libFuzzer.
ZQ_PACKAGES+=(clang libclang-rt-14-dev)
# The Windows stage cross-builds with MinGW-w64 (GoogleTest from its sources)
# and runs the tests under Wine.
ZQ_PACKAGES+=(g++-mingw-w64-x86-64 googletest wine64)
# The identity reader's tests read plugins of every format it knows, built by
# cross compilers: 32-bit x86 and AArch64 ELF, 32-bit x86 PE.
ZQ_PACKAGES+=(gcc-i686-linux-gnu libc6-dev-i386-cross gcc-aarch64-linux-gnu libc6-dev-arm64-cross gcc-mingw-w64-i686)
# The ABI check reads the libraries with libabigail.
ZQ_PACKAGES+=(abigail-tools)
# The package stage builds Debian packages and checks them with lintian;
# help2man makes pimgr's manual page from its --help.
ZQ_PACKAGES+=(debhelper dpkg-dev lintian help2man)
# The format check uses Debian's clang-format (14 on Debian 12).
ZQ_PACKAGES+=(clang-format)
# The shell scripts are checked with shellcheck.
ZQ_PACKAGES+=(shellcheck)

# The builds are the presets of CMakePresets.json; build/<preset> is each
# one's folder.
# shellcheck disable=SC2034  # used by the scripts that source this file
ZQ_RELEASE_DIR=$ZQ_ROOT/build/release
# shellcheck disable=SC2034
ZQ_WINDOWS_DIR=$ZQ_ROOT/build/windows

zq_section() {
    printf '\n======== %s ========\n' "$*"
}

zq_missing_packages() {
    local package
    for package in "${ZQ_PACKAGES[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || echo "$package"
    done
}

# Installs the package list with apt when any of it is missing; a machine that
# has everything is left alone and no package index is fetched.
zq_ensure_packages() {
    if ! command -v dpkg >/dev/null 2>&1; then
        echo "No dpkg here: assuming cmake, a C/C++ compiler, GoogleTest and pkg-config are installed."
        return 0
    fi
    local missing
    missing=$(zq_missing_packages | paste -sd ' ' -)
    [ -z "$missing" ] && return 0
    zq_section "Installing missing packages: $missing"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || { echo "error: root is needed to install: $missing" >&2; return 1; }
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${ZQ_PACKAGES[@]}"
}

# zq_configure_preset <preset> [cmake arguments...]
zq_configure_preset() {
    local preset=$1
    shift
    (cd "$ZQ_ROOT" && cmake --preset "$preset" "$@")
}

# zq_build_preset <preset> [targets...]
zq_build_preset() {
    local preset=$1
    shift
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    (cd "$ZQ_ROOT" && cmake --build --preset "$preset" -j"$ZQ_JOBS" "${targets[@]}")
}

# zq_test_preset <preset> [ctest arguments...]: every test of the build,
# failing when there are none.
zq_test_preset() {
    local preset=$1
    shift
    (cd "$ZQ_ROOT" && ctest --preset "$preset" --output-on-failure --no-tests=error -j"$ZQ_JOBS" "$@")
}
