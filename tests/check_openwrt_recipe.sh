#!/bin/sh
# Reads openwrt/orvane-host/Makefile as an OpenWrt SDK would, as far as that
# goes without one (tests/openwrt-sdk stands in for the SDK's rules.mk,
# package.mk and cmake.mk): runs its Build/Prepare on stand-ins for its
# downloads, builds the dashboard variant with cmake.mk's flags and its own
# CMAKE_OPTIONS against the Debian cross build's compiler and sysroot,
# installs it, runs each package's install rule, and then runs the packaged
# orvane-host under qemu from the package's own tree, so that the plug-in it
# carries is the one it loads.
#   check_openwrt_recipe.sh SOURCE_DIR MIPS_BUILD_DIR WORK_DIR
set -eu
src=$1 mips=$2 work=$3
sdk=$src/tests/openwrt-sdk
sysroot=$mips/sysroot
rm -rf "$work"
mkdir -p "$work/dl" "$work/x"

recipe() {
    make -s --no-print-directory -C "$src/openwrt/orvane-host" -f Makefile -f "$sdk/check.mk" \
        TOPDIR="$sdk" INCLUDE_DIR="$sdk" BUILD_DIR="$work/build" DL_DIR="$work/dl" STAGING_DIR="$work/staging" \
        PACKAGE_ROOT="$work/packages" BUILD_VARIANT=dashboard "$@"
}
step() { echo "== $*"; }

# The downloads: Debian's chart.js package as it is; CLI11's and RapidJSON's
# headers (Debian's, the same releases) in their release tarballs' layout.
step "stand-ins for the downloads"
# scripts/cross-setup.sh keeps the .debs it unpacked into the sysroot here.
debs=${ORVANE_CROSS_CACHE:-$mips/cross-debs}
chart=$(ls "$debs"/libjs-chart.js_*_all.deb 2>/dev/null | head -n 1)
[ -n "$chart" ] || { echo "FAIL: no libjs-chart.js package in $debs (scripts/cross-setup.sh downloads it)"; exit 1; }
cp "$chart" "$work/dl/$(recipe print-CHARTJS_FILE)"
mkdir -p "$work/x/CLI11-2.1.2/include" "$work/x/rapidjson-1.1.0/include"
cp -r "$sysroot/usr/include/CLI" "$work/x/CLI11-2.1.2/include/"
cp -r "$sysroot/usr/include/rapidjson" "$work/x/rapidjson-1.1.0/include/"
tar -C "$work/x" -cJf "$work/dl/$(recipe print-CLI11_FILE)" CLI11-2.1.2
tar -C "$work/x" -czf "$work/dl/$(recipe print-RAPIDJSON_FILE)" rapidjson-1.1.0

step "Build/Prepare"
recipe prepare
build=$(recipe print-PKG_BUILD_DIR)
stage=$(recipe print-PKG_INSTALL_DIR)

step "configure with cmake.mk's flags and the recipe's options"
# The SDK has no CLI11 CMake package; its headers come from the download.
# shellcheck disable=SC2046
cmake -S "$build" -B "$build/obj" -G Ninja $(recipe print-cmake) \
    -DCMAKE_C_FLAGS="$(recipe print-TARGET_CFLAGS)" -DCMAKE_CXX_FLAGS="$(recipe print-TARGET_CXXFLAGS)" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mipsel-linux.cmake" -DORVANE_SYSROOT="$sysroot" \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
grep -q "CLI11_INCLUDE_DIR:PATH=$build/third-party/CLI11-2.1.2/include" "$build/obj/CMakeCache.txt" \
    || { echo "FAIL: CLI11 not taken from the recipe's download"; exit 1; }
step "build and install"
cmake --build "$build/obj" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
DESTDIR=$stage cmake --install "$build/obj" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

step "each package's install rule"
for p in orvane-host orvane-host-nodashboard kelvra-sim; do
    recipe "install-$p"
    (cd "$work/packages/$p" && find . -type f | sort | sed "s|^\.|   $p: |")
done

fail=0
pkg=$work/packages/orvane-host
readelf=$(sed -n 's/^CMAKE_READELF:[A-Z]*=//p' "$mips/CMakeCache.txt")
for f in "$pkg/usr/bin/orvane-host" "$pkg/usr/lib/libhostsim.so" "$pkg/usr/lib/orvane-host/orvane_kelvra.so" \
         "$work/packages/kelvra-sim/usr/bin/kelvra-sim"; do
    if "$readelf" -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        echo "FAIL: $f carries a run path into the build"; fail=1
    fi
done

# The gateway's root as the package leaves it: the package's files, the C
# library at /lib, the feeds' libraries (here the sysroot's) on the path.
step "the packaged orvane-host on its own plug-in, under qemu"
root=$work/root
mkdir -p "$root"
cp -r "$pkg/." "$root/"
libc_root=$(sed -n 's/^ORVANE_CROSS_LIBC_ROOT:[A-Z]*=//p' "$mips/CMakeCache.txt")
ln -s "$libc_root/lib" "$root/lib"
qemu=$(sed -n 's/^ORVANE_QEMU:[A-Z]*=//p' "$mips/CMakeCache.txt")
out=$("$qemu" -L "$root" -E LD_LIBRARY_PATH="$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu" \
      "$root/usr/bin/orvane-host" --cycles 1 2>&1) || { echo "$out"; echo "FAIL: the packaged orvane-host did not run"; exit 1; }
printf '%s\n' "$out" | grep -q '^unit 1: 1 cycle completed, 0 missed' \
    || { echo "$out"; echo "FAIL: the packaged orvane-host completed no cycle"; fail=1; }
exit $fail
