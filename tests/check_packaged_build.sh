#!/bin/sh
# Builds the project the way OpenWrt's CMake packaging drives it (no tests,
# prefix /usr, Ninja, -Bsymbolic-functions for modules, -Os as OpenWrt's
# target flags have it) and checks that only the plug-in and its headers are
# built and installed, and that every compile optimises for size.
#   check_packaged_build.sh SOURCE_DIR WORK_DIR [CMAKE_ARGS...]
set -eu
src=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work"

# GoogleTest is disabled outright: a package build that still looked for it
# would fail here rather than silently pick it up.
cmake -S "$src" -B "$work/build" -G Ninja \
    -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_MODULE_LINKER_FLAGS=-Wl,-Bsymbolic-functions \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
DESTDIR="$work/stage" cmake --install "$work/build" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; exit 1; }

fail=0
installed=$(cd "$work/stage" && find . -type f | sort)
echo "installed:"; printf '%s\n' "$installed"
for f in $installed; do
    case $f in
        ./usr/lib/*/orvane_kelvra.so|./usr/include/orvane/host/*.h|./usr/include/orvane/datadevice/*.h) ;;
        *) echo "FAIL: unexpected file $f"; fail=1 ;;
    esac
done
printf '%s\n' "$installed" | grep -q '/orvane_kelvra.so$' || { echo "FAIL: no plug-in installed"; fail=1; }
printf '%s\n' "$installed" | grep -q '/host/device.h$' || { echo "FAIL: host headers not installed"; fail=1; }

# Nothing but the plug-in is built: no stand-in host, tests or tools.
for t in hostsim orvane_demo driver_test; do
    if find "$work/build" -name "*$t*" -type f -perm -u+x | grep -q .; then
        echo "FAIL: package build built $t"; fail=1
    fi
done

# The gateway's flash is what the plug-in costs: each compile's last -O option
# (the one that counts) is -Os.
commands=$(grep '"command":' "$work/build/compile_commands.json" || true)
[ -n "$commands" ] || { echo "FAIL: no compile commands in $work/build/compile_commands.json"; fail=1; }
printf '%s\n' "$commands" | while IFS= read -r command; do
    last=$(printf '%s\n' "$command" | tr ' ' '\n' | grep -E '^-O' | tail -n 1)
    [ "$last" = "-Os" ] || { echo "FAIL: compiled with ${last:-no -O option}, not -Os: $command"; exit 1; }
done || fail=1

# On the gateway's processor the stripped plug-in (without the .pdr and
# .comment sections OpenWrt drops) must stay within its flash budget.
if [ -n "${ORVANE_SIZE_LIMIT:-}" ]; then
    plugin=$(find "$work/build" -name orvane_kelvra.so -type f | head -n 1)
    "$ORVANE_STRIP" --strip-all -R .pdr -R .comment -o "$work/stripped.so" "$plugin"
    size=$(wc -c <"$work/stripped.so")
    echo "stripped plug-in: $size bytes (limit $ORVANE_SIZE_LIMIT)"
    [ "$size" -le "$ORVANE_SIZE_LIMIT" ] || { echo "FAIL: stripped plug-in is $size bytes, over $ORVANE_SIZE_LIMIT"; fail=1; }
fi
exit $fail
