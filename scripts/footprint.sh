#!/usr/bin/env bash
# What the plug-in costs on the gateway: its size as a package carries it, and
# the memory each driver (one per configured unit) holds.
#
#   scripts/footprint.sh [NATIVE_BUILD_DIR] [MIPS_BUILD_DIR]   (default: build, build-mips)
#
# Sizes: the plug-in built as packaged (no tests, -Os, -Bsymbolic-functions,
# as tests/check_packaged_build.sh and openwrt/Makefile build it) in
# BUILD_DIR/footprint-pkg for x86-64 and MIPS32, stripped as OpenWrt's
# rstrip.sh does ($(STRIP) is `strip --strip-all` by default), for MIPS also
# without the .pdr and .comment sections, and the ipk's share: gzip -9 of a
# tar of the file at its installed path. The plug-ins of the two build
# directories (their own optimisation) are shown beside them.
#
# The desk tools for MIPS (orvane-host with and without the dashboard,
# kelvra-sim) as the MIPS suite builds and tests them: scripts/desk-size.sh,
# shown last.
#
# Memory: the driver object beyond the host's base class and the heap it
# holds after construction and after a configuration with three threshold
# points, measured by bench/footprint.cpp on each machine (MIPS under qemu),
# and that for the 247 drivers of a fully equipped gateway.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -gt 2 ]; then
    echo "usage: $0 [NATIVE_BUILD_DIR] [MIPS_BUILD_DIR]" >&2
    exit 2
fi
abs() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$root/$1" ;; esac; }
native=$(abs "${1:-build}")
mips=$(abs "${2:-build-mips}")
drivers=247
plugin_dir=usr/lib/site-monitor/plugins

fail() { echo "footprint.sh: $*" >&2; exit 1; }

"$root/scripts/setup-debian.sh"
"$root/scripts/cross-setup.sh" "$mips" >/dev/null

# The full builds: the native one for the measuring program, the MIPS one for
# the stand-in host that the MIPS measurement links.
[ -f "$native/CMakeCache.txt" ] || cmake -S "$root" -B "$native" -G Ninja >/dev/null
cmake --build "$native" --target orvane_kelvra orvane_footprint >/dev/null
[ -f "$mips/CMakeCache.txt" ] || cmake -S "$root" -B "$mips" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-linux.cmake" >/dev/null
cmake --build "$mips" --target orvane_kelvra hostsim >/dev/null

cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1; }

# packaged BUILD_DIR [CMAKE_ARGS...]: the plug-in as the package builds it.
packaged() {
    local dir=$1/footprint-pkg
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_MODULE_LINKER_FLAGS=-Wl,-Bsymbolic-functions "$@" >"$dir.log" 2>&1 \
        || fail "configure $dir failed; see $dir.log"
    cmake --build "$dir" >>"$dir.log" 2>&1 || fail "build $dir failed; see $dir.log"
    printf '%s\n' "$dir/orvane_kelvra.so"
}

# ipk_share FILE: bytes of gzip -9 of a tar holding FILE at its installed path.
ipk_share() {
    local stage
    stage=$(mktemp -d)
    mkdir -p "$stage/$plugin_dir"
    cp "$1" "$stage/$plugin_dir/orvane_kelvra.so"
    tar -C "$stage" --owner=0 --group=0 --numeric-owner --mtime=@0 --sort=name -cf - ./usr | gzip -9n | wc -c
    rm -rf "$stage"
}

# report LABEL STRIP FILE [EXTRA_STRIP_ARGS...]
report() {
    local label=$1 strip=$2 file=$3 out
    shift 3
    out=$(mktemp)
    "$strip" --strip-all "$@" -o "$out" "$file"
    printf '  %-62s %7d bytes stripped, %6d in the ipk\n' "$label" "$(stat -c %s "$out")" "$(ipk_share "$out")"
    rm -f "$out"
}

mips_strip=$(cache "$mips" CMAKE_STRIP)
[ -n "$mips_strip" ] || fail "$mips has no CMAKE_STRIP"

echo "== size of orvane_kelvra.so"
native_pkg=$(packaged "$native")
report "x86-64, packaged (-Os)" strip "$native_pkg"
report "x86-64, $(cache "$native" CMAKE_BUILD_TYPE) ($(basename "$native"))" strip "$native/orvane_kelvra.so"
mips_pkg=$(packaged "$mips" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-linux.cmake" -DORVANE_SYSROOT="$mips/sysroot")
report "MIPS32, packaged (-Os)" "$mips_strip" "$mips_pkg"
report "MIPS32, packaged (-Os), -R .pdr -R .comment" "$mips_strip" "$mips_pkg" -R .pdr -R .comment
report "MIPS32, $(cache "$mips" CMAKE_BUILD_TYPE) ($(basename "$mips")), -R .pdr -R .comment" \
    "$mips_strip" "$mips/orvane_kelvra.so" -R .pdr -R .comment

# The measuring program for MIPS, built by hand: the cross build carries no
# desk tools, so bench/ is not part of it. Its 64-bit counters need
# libatomic on a 32-bit MIPS.
mips_prog=$mips/footprint/orvane_footprint
mkdir -p "$(dirname "$mips_prog")"
# shellcheck disable=SC2046
"$(cache "$mips" ORVANE_CROSS_PREFIX)g++" $(cache "$mips" ORVANE_TARGET_FLAGS) -std=c++17 -O2 -Wall -Wextra \
    -I"$root/include" -I"$root" -isystem "$(cache "$mips" JSONCPP_INCLUDE_DIR)" \
    -isystem "$(cache "$mips" BOOST_INCLUDE_DIR)" \
    "$root/bench/footprint.cpp" "$root/bench/heap_counter.cpp" -o "$mips_prog" \
    -L"$mips/hostsim" -Wl,-rpath,"$mips/hostsim" -lhostsim "$(cache "$mips" JSONCPP_LIBRARY)" -ldl -latomic \
    || fail "could not build $mips_prog"
IFS=';' read -r -a emulator <<<"$(cache "$mips" CMAKE_CROSSCOMPILING_EMULATOR)"
[ ${#emulator[@]} -gt 0 ] || fail "$mips has no CMAKE_CROSSCOMPILING_EMULATOR to run MIPS programs with"

# memory LABEL FIGURES: the per-driver lines from one run of the program.
memory() {
    local label=$1 figures=$2
    get() { printf '%s\n' "$figures" | awk -v k="$1" '$1 == k { print $2 }'; }
    local object base own create_heap conf conf_own
    object=$(get create_requested_bytes)
    base=$(get host_base_sizeof)
    own=$((object - base))
    [ "$(get create_allocations)" = 1 ] || fail "$label: create() made $(get create_allocations) allocations, not 1"
    create_heap=$(get create_heap_bytes)
    conf=$(get configure_heap_bytes)
    conf_own=$(get configure_own_heap_bytes)
    echo "== memory per driver, $label ($(get pointer_bytes)-byte pointers; heap as the C library's blocks)"
    printf '  %-60s %7d bytes\n' "sizeof the driver (create() asks for it)" "$object"
    printf '  %-60s %7d bytes\n' "  of which the host's base class (sizeof SPModbus)" "$base"
    printf '  %-60s %7d bytes  x%d = %d\n' "  the plug-in's own part" "$own" "$drivers" $((own * drivers))
    printf '  %-60s %7d bytes  (one block, the object; none beyond it)\n' "heap held after construction" "$create_heap"
    printf '  %-60s %7d bytes  in %d blocks  x%d = %d\n' "heap added by three threshold points, all" "$conf" \
        "$(get configure_kept_allocations)" "$drivers" $((conf * drivers))
    printf '  %-60s %7d bytes  in %d blocks  x%d = %d\n' "  of which in the driver's own maps" "$conf_own" \
        "$(get configure_own_kept_allocations)" "$drivers" $((conf_own * drivers))
    printf '  %-60s %7d bytes  x%d = %d\n' "the plug-in's own part, configured (object + own maps)" \
        $((own + conf_own)) "$drivers" $(((own + conf_own) * drivers))
}

native_figures=$("$native/bench/orvane_footprint") || fail "$native/bench/orvane_footprint failed"
memory "x86-64" "$native_figures"
mips_figures=$(ORVANE_PLUGIN="$mips/orvane_kelvra.so" "${emulator[@]}" -E ORVANE_PLUGIN="$mips/orvane_kelvra.so" \
    "$mips_prog") || fail "$mips_prog failed under ${emulator[0]}"
memory "MIPS32" "$mips_figures"

"$root/scripts/desk-size.sh" "$mips"
