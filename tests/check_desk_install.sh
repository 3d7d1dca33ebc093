#!/bin/sh
# Builds the desk tools as a package build would (no tests, the tools asked
# for), then checks that the tool runs from its build tree with the plug-in
# built beside it, and that after `cmake --install` into a staging folder the
# installed tool runs as it is, without ldconfig or LD_LIBRARY_PATH, loading
# the installed plug-in.
#   check_desk_install.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
unset LD_LIBRARY_PATH ORVANE_PLUGIN || true

cmake -S "$src" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DORVANE_DESK_TOOLS=ON -DORVANE_DASHBOARD=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

fail=0
run() {
    # One round from the built-in unit; the record's line names the unit.
    out=$("$@" --cycles 1 2>&1) || { echo "FAIL: $* exited $?: $out"; fail=1; return; }
    printf '%s\n' "$out" | grep -q '^unit 1 data id 1 ' || { echo "FAIL: $* polled nothing: $out"; fail=1; }
}

# From the build tree: the plug-in beside it, not in the install folder.
run "$work/build/desk/orvane-host"
default=$("$work/build/desk/orvane-host" --help | sed -n 's/.*Plug-in to load; default: //p')
[ "$default" = "$work/build/orvane_kelvra.so" ] || { echo "FAIL: build tree's default plug-in is '$default'"; fail=1; }

DESTDIR="$work/stage" cmake --install "$work/build" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; exit 1; }
echo "installed:"; (cd "$work/stage" && find . -type f | sort)

# Installed: found through its RPATH and the plug-in next to its bin folder,
# even with the build tree gone.
rm -rf "$work/build"
host="$work/stage/usr/local/bin/orvane-host"
run "$host"
default=$("$host" --help | sed -n 's/.*Plug-in to load; default: //p')
[ "$default" = "$work/stage/usr/local/lib/site-monitor/plugins/orvane_kelvra.so" ] \
    || { echo "FAIL: installed default plug-in is '$default'"; fail=1; }
exit $fail
