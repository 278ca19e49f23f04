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

# Both scripts configure build/release with these same arguments, so neither
# forces the other to reconfigure.
ZQ_RELEASE_DIR=$ZQ_ROOT/build/release
ZQ_RELEASE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON)

# The Windows build: MinGW-w64 and Wine, through the toolchain file.
ZQ_WINDOWS_DIR=$ZQ_ROOT/build/windows
ZQ_WINDOWS_ARGS=(-DCMAKE_TOOLCHAIN_FILE="$ZQ_ROOT/cmake/toolchain-mingw64.cmake"
                 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON)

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

# zq_configure <build dir> <cmake arguments...>
zq_configure() {
    local dir=$1
    shift
    cmake -S "$ZQ_ROOT" -B "$dir" "$@"
}

# zq_build <build dir> [targets...]
zq_build() {
    local dir=$1
    shift
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    cmake --build "$dir" -j"$ZQ_JOBS" "${targets[@]}"
}

# zq_test <build dir>: every test of the build, failing when there are none.
zq_test() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error -j"$ZQ_JOBS"
}
