#!/usr/bin/env bash
# The desk host on the gateway, in figures: the MIPS tools' stripped sizes
# with and without the dashboard (scripts/desk-size.sh), then the MIPS
# orvane-host under qemu-mipsel polling 32 units of a native kelvra-sim paced
# at 9600 8E1, back to back for about SECONDS (default 120): its cycles, the
# missed ones (0 expected) and the ratio of its rate to the wire-time floor's
# (scripts/bus-bench.py measures; --native adds the native host's same run
# beside it). Builds what is missing: native in NATIVE_BUILD_DIR, MIPS in
# MIPS_BUILD_DIR (as scripts/test-cross.sh configures it).
#
#   scripts/gateway-bench.sh [--native] [--seconds S] [NATIVE_BUILD_DIR [MIPS_BUILD_DIR]]   (default: build build-mips)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native_too=0
seconds=120
dirs=()
while [ $# -gt 0 ]; do
    case $1 in
        --native) native_too=1 ;;
        --seconds) shift; seconds=${1:?--seconds needs a value} ;;
        -*) echo "usage: $0 [--native] [--seconds S] [NATIVE_BUILD_DIR [MIPS_BUILD_DIR]]" >&2; exit 2 ;;
        *) dirs+=("$1") ;;
    esac
    shift
done
abs() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$root/$1" ;; esac; }
native=$(abs "${dirs[0]:-build}")
mips=$(abs "${dirs[1]:-build-mips}")

[ -x "$native/sim/kelvra-sim" ] || "$root/scripts/build-native.sh" "$native"
"$root/scripts/cross-setup.sh" "$mips" >/dev/null
[ -f "$mips/CMakeCache.txt" ] || cmake -S "$root" -B "$mips" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-linux.cmake" -DORVANE_NATIVE_BIN="$native" >/dev/null
cmake --build "$mips" --target orvane-host >/dev/null

"$root/scripts/desk-size.sh" "$mips"

echo "== the MIPS orvane-host under qemu-mipsel, 32 units paced at 9600 8E1, about $seconds s"
/usr/bin/python3 "$root/scripts/bus-bench.py" --build "$native" --host "$mips/gateway/orvane-host" \
    --units 32 --seconds "$seconds"
if [ "$native_too" = 1 ]; then
    echo "== the native orvane-host, the same run"
    /usr/bin/python3 "$root/scripts/bus-bench.py" --build "$native" --units 32 --seconds "$seconds"
fi
