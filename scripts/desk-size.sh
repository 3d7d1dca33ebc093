#!/usr/bin/env bash
# What the desk tools cost the gateway: the MIPS32 binaries the MIPS suite
# tests (MIPS_BUILD_DIR, as scripts/test-cross.sh builds it: the desk tools at
# -Os with link-time optimisation, whatever the build type), stripped as
# OpenWrt's rstrip.sh does (strip --strip-all), also without the .pdr and
# .comment sections; the dynamic symbols each exports; the libraries each
# needs; and the flash a package set takes as squashfs xz, as OpenWrt's root
# file system packs it, with the shared libraries it needs beyond the C
# library (Debian's mipsel builds of them, which stand in for the feeds').
#
#   scripts/desk-size.sh [MIPS_BUILD_DIR]          print (default build-mips; configured and built if need be)
#   scripts/desk-size.sh --check DOC [DIR]         also fail when a tool is over its budget, or when the
#                                                  table in DOC (docs/gateway.md's Sizes) strays from the
#                                                  figures (sizes by more than 2 %, counts by more than 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
doc=
if [ "${1:-}" = --check ]; then
    doc=${2:?--check needs the doc with the sizes table, docs/gateway.md}
    shift 2
fi
[ $# -le 1 ] || { echo "usage: $0 [--check DOC] [MIPS_BUILD_DIR]" >&2; exit 2; }
case ${1:-build-mips} in
    /*) mips=${1:-build-mips} ;;
    *) mips=$root/${1:-build-mips} ;;
esac
fail() { echo "desk-size.sh: $*" >&2; exit 1; }

# Budgets: stripped bytes and exported dynamic symbols of each executable.
declare -A budget=([dashboard]=1100000 [no-dashboard]=560000 [sim]=440000)
max_exported=60

if [ ! -f "$mips/CMakeCache.txt" ]; then
    "$root/scripts/cross-setup.sh" "$mips" >/dev/null
    cmake -S "$root" -B "$mips" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-linux.cmake" >"$mips/desk-size.log" 2>&1 \
        || fail "configure $mips failed; see $mips/desk-size.log"
fi
if [ -z "$doc" ]; then
    cmake --build "$mips" --target orvane-host orvane-host-no-dashboard kelvra-sim hostsim orvane_kelvra \
        >>"$mips/desk-size.log" 2>&1 || fail "build in $mips failed; see $mips/desk-size.log"
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$mips/CMakeCache.txt"; }
strip_tool=$(cache_value CMAKE_STRIP)
readelf_tool=$(cache_value CMAKE_READELF)
sysroot=$(cache_value ORVANE_SYSROOT)
libc_root=$(cache_value ORVANE_CROSS_LIBC_ROOT)
[ -x "$strip_tool" ] && [ -x "$readelf_tool" ] || fail "$mips names no strip or readelf for the target"

declare -A path=(
    [dashboard]=$mips/desk/orvane-host
    [no-dashboard]=$mips/desk/orvane-host-no-dashboard
    [sim]=$mips/sim/kelvra-sim
    [hostsim]=$mips/hostsim/libhostsim.so
    [plugin]=$mips/orvane_kelvra.so)
declare -A label=(
    [dashboard]="orvane-host with the dashboard"
    [no-dashboard]="orvane-host without the dashboard"
    [sim]="kelvra-sim"
    [hostsim]="libhostsim.so (orvane-host links it)"
    [plugin]="orvane_kelvra.so (the plug-in)")
order=(dashboard no-dashboard sim hostsim plugin)
for k in "${order[@]}"; do
    [ -f "${path[$k]}" ] || fail "${path[$k]}: not built"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# stripped FILE [EXTRA_STRIP_ARGS...]: bytes once stripped.
stripped() {
    local file=$1
    shift
    "$strip_tool" --strip-all "$@" -o "$scratch/stripped" "$file"
    stat -c %s "$scratch/stripped"
}
exported() {
    "$readelf_tool" --dyn-syms -W "$1" | awk 'NR > 3 && $7 != "UND" && $5 != "LOCAL"' | wc -l
}
needed() {
    "$readelf_tool" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//'
}

declare -A size bare count
echo "== the desk tools for MIPS32 as the MIPS suite runs them, stripped (bytes; also -R .pdr -R .comment; exported dynamic symbols)"
for k in "${order[@]}"; do
    size[$k]=$(stripped "${path[$k]}")
    bare[$k]=$(stripped "${path[$k]}" -R .pdr -R .comment)
    count[$k]=$(exported "${path[$k]}")
    printf '  %-40s %9d %9d %5d\n' "${label[$k]}" "${size[$k]}" "${bare[$k]}" "${count[$k]}"
done

echo "== what each needs (NEEDED)"
for k in "${order[@]}"; do
    printf '  %s: %s\n' "${label[$k]%% (*}" "$(needed "${path[$k]}")"
done

# lib_file SONAME: the file a soname resolves to in the sysroot or the cross
# compiler's libc root, as the guest's loader would find it.
lib_file() {
    local d
    for d in "$sysroot"/usr/lib/mipsel-linux-gnu "$sysroot"/lib/mipsel-linux-gnu "$libc_root"/lib "$libc_root"/usr/lib; do
        [ -e "$d/$1" ] && { readlink -f "$d/$1"; return; }
    done
    fail "no $1 in $sysroot or $libc_root"
}
# The C library's own parts are in every OpenWrt image (musl is one file).
in_every_image() {
    case $1 in libc.so.*|libm.so.*|libgcc_s.so.*|ld.so.*|libpthread.so.*|libdl.so.*|librt.so.*) return 0 ;; esac
    return 1
}
# flash NAME FILE...: squashfs xz of the files and every library they need,
# one level after another, at their installed places.
flash() {
    local name=$1 tree=$scratch/$1 f lib seen=" " queue=()
    shift
    mkdir -p "$tree/usr/bin" "$tree/usr/lib"
    for f in "$@"; do
        case $f in
            *.so) cp "$f" "$tree/usr/lib/" ;;
            *) cp "$f" "$tree/usr/bin/" ;;
        esac
        queue+=("$f")
    done
    while [ ${#queue[@]} -gt 0 ]; do
        f=${queue[0]}
        queue=("${queue[@]:1}")
        for lib in $(needed "$f"); do
            [[ $seen == *" $lib "* ]] && continue
            seen+="$lib "
            in_every_image "$lib" && continue
            [ "$lib" = libhostsim.so ] && continue  # one of the package's own
            cp "$(lib_file "$lib")" "$tree/usr/lib/$lib"
            queue+=("$tree/usr/lib/$lib")
        done
    done
    find "$tree" -type f -exec "$strip_tool" --strip-all {} + 2>/dev/null || true
    mksquashfs "$tree" "$scratch/$name.squashfs" -comp xz -b 256K -nopad -noappend -all-root -quiet -no-progress >/dev/null
    stat -c %s "$scratch/$name.squashfs"
}
command -v mksquashfs >/dev/null || fail "mksquashfs not found (Debian's squashfs-tools)"
declare -A fs
fs[dashboard]=$(flash dashboard "${path[dashboard]}" "${path[hostsim]}" "${path[plugin]}")
fs[no-dashboard]=$(flash no-dashboard "${path[no-dashboard]}" "${path[hostsim]}" "${path[plugin]}")
echo "== flash, squashfs xz (-b 256K): orvane-host, libhostsim.so, the plug-in and the libraries they need but the C library's"
printf '  %-40s %9d\n' "with the dashboard" "${fs[dashboard]}" "without the dashboard" "${fs[no-dashboard]}"

[ -n "$doc" ] || exit 0

bad=0
for k in dashboard no-dashboard sim; do
    if [ "${size[$k]}" -gt "${budget[$k]}" ]; then
        echo "desk-size.sh: ${label[$k]}: ${size[$k]} bytes stripped, over its budget of ${budget[$k]}" >&2
        bad=1
    fi
    if [ "${count[$k]}" -gt $max_exported ]; then
        echo "desk-size.sh: ${label[$k]}: ${count[$k]} exported dynamic symbols, over $max_exported" >&2
        bad=1
    fi
done
# The doc's rows: | `orvane-host` with the dashboard | 983,960 | 983,880 | 47 |, and the flash row.
near() {  # near MEASURED SHOWN KIND
    local m=$1 s=$2
    if [ "$3" = count ]; then
        [ $((m - s)) -le 2 ] && [ $((s - m)) -le 2 ]
    else
        [ $((100 * (m - s))) -le $((2 * m)) ] && [ $((100 * (s - m))) -le $((2 * m)) ]
    fi
}
row() {  # row LABEL_TEXT: the doc row's numbers, commas dropped
    grep -F "| $1 |" "$doc" | head -1 | tr -d ',' | grep -oE '\| *[0-9]+ *' | tr -dc '0-9 \n' | xargs
}
check_row() {  # check_row ROW_LABEL KIND MEASURED...
    local text=$1 kind shown i=0 m
    shift
    read -r -a shown <<<"$(row "$text")"
    [ ${#shown[@]} -ge $(($# / 2)) ] || { echo "desk-size.sh: $doc: no row \"| $text |\" with its figures" >&2; bad=1; return; }
    while [ $# -gt 0 ]; do
        kind=$1 m=$2
        shift 2
        if ! near "$m" "${shown[$i]}" "$kind"; then
            echo "desk-size.sh: $doc: \"$text\" shows ${shown[$i]}, measured $m" >&2
            bad=1
        fi
        i=$((i + 1))
    done
}
declare -A row_text=(
    [dashboard]='`orvane-host` with the dashboard'
    [no-dashboard]='`orvane-host` without the dashboard'
    [sim]='`kelvra-sim`'
    [hostsim]='`libhostsim.so` (`orvane-host` links it)'
    [plugin]='`orvane_kelvra.so` (the plug-in)')
for k in "${order[@]}"; do
    check_row "${row_text[$k]}" bytes "${size[$k]}" bytes "${bare[$k]}" count "${count[$k]}"
done
check_row 'flash, squashfs xz' bytes "${fs[dashboard]}" bytes "${fs[no-dashboard]}"
[ $bad -eq 0 ] || exit 1
echo "== within budget, and $(basename "$doc")'s table holds these figures"
