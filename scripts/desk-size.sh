#!/usr/bin/env bash
# What the desk tools cost the gateway's flash: orvane-host (with and
# without the dashboard), kelvra-sim and the stand-in host's library that
# orvane-host loads the plug-in through, built for MIPS32 as a package builds
# them (no tests, MinSizeRel: -Os) in MIPS_BUILD_DIR/desk-pkg-*, stripped as
# OpenWrt's rstrip.sh does (strip --strip-all), also without the .pdr and
# .comment sections. The libraries they link (libmodbus, SQLite, ...) come
# from the gateway's feeds and are not counted.
#
#   scripts/desk-size.sh [MIPS_BUILD_DIR]      (default build-mips, set up by scripts/cross-setup.sh)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -le 1 ] || { echo "usage: $0 [MIPS_BUILD_DIR]" >&2; exit 2; }
case ${1:-build-mips} in
    /*) mips=${1:-build-mips} ;;
    *) mips=$root/${1:-build-mips} ;;
esac
fail() { echo "desk-size.sh: $*" >&2; exit 1; }

"$root/scripts/cross-setup.sh" "$mips" >/dev/null

# variant NAME DASHBOARD: the package build of the desk tools; prints its dir.
variant() {
    local dir=$mips/desk-pkg-$1
    cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DORVANE_DESK_TOOLS=ON -DORVANE_DASHBOARD="$2" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-linux.cmake" -DORVANE_SYSROOT="$mips/sysroot" \
        >"$dir.log" 2>&1 || fail "configure $dir failed; see $dir.log"
    cmake --build "$dir" --target orvane-host kelvra-sim hostsim >>"$dir.log" 2>&1 \
        || fail "build $dir failed; see $dir.log"
    printf '%s\n' "$dir"
}

strip_tool=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$mips/desk-pkg-dashboard/CMakeCache.txt" 2>/dev/null || true)

# size FILE [EXTRA_STRIP_ARGS...]: bytes once stripped.
size() {
    local out file=$1
    shift
    out=$(mktemp)
    "$strip_tool" --strip-all "$@" -o "$out" "$file"
    stat -c %s "$out"
    rm -f "$out"
}

report() {
    printf '  %-44s %9d %9d\n' "$1" "$(size "$2")" "$(size "$2" -R .pdr -R .comment)"
}

with=$(variant dashboard ON)
strip_tool=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$with/CMakeCache.txt")
without=$(variant no-dashboard OFF)
echo "== size of the desk tools, MIPS32, packaged (-Os), stripped (bytes; second column also -R .pdr -R .comment)"
report "orvane-host with the dashboard" "$with/desk/orvane-host"
report "orvane-host without the dashboard" "$without/desk/orvane-host"
report "kelvra-sim" "$with/sim/kelvra-sim"
report "libhostsim.so (orvane-host needs it)" "$with/hostsim/libhostsim.so"
