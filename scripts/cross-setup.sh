#!/usr/bin/env bash
# Prepares a MIPS32 (little-endian) cross build directory on a Debian 12
# development machine:
#   - installs the cross compiler, qemu-user and the GoogleTest sources from
#     Debian (those are development-machine tools);
#   - downloads the target's libraries as mipsel .debs and unpacks them into
#     BUILD_DIR/sysroot, never into the machine's own package set.
# Safe to run again: it only installs what is missing and only re-unpacks the
# sysroot when the set of downloaded packages changed.
#
# Usage: scripts/cross-setup.sh BUILD_DIR
# Environment:
#   ORVANE_CROSS_CACHE  where the .debs are kept (default BUILD_DIR/cross-debs);
#                       point it outside the build dir to survive rm -rf build.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi

mkdir -p "$1"
BUILD_DIR=$(cd "$1" && pwd)
SYSROOT="$BUILD_DIR/sysroot"
CACHE_DIR=${ORVANE_CROSS_CACHE:-$BUILD_DIR/cross-debs}
ARCH=mipsel
TRIPLET=mipsel-linux-gnu

HOST_PKGS=(
  cmake
  g++-mipsel-linux-gnu
  binutils-mipsel-linux-gnu
  qemu-user          # /usr/bin/qemu-mipsel (qemu-user-static only has *-static)
  googletest         # /usr/src/googletest, built for the target from source
)
# Boost.DateTime is used header-only; in Boost 1.74 that needs nothing beyond
# the header package (libboost-date-time1.74-dev only adds the compatibility
# stub library).  Its dependency libstdc++-12-dev comes with the cross compiler.
# dpkg-deb -x follows no dependencies, so each list names the run-time
# libraries beside the -dev packages, and the -dev packages whose .pc files a
# Requires.private line names (pkg-config insists on those even for --cflags).
PLUGIN_PKGS=(libjsoncpp25 libjsoncpp-dev libboost1.74-dev)
# The desk tools (orvane-host, kelvra-sim): the Modbus master and the unit,
# the history and its CSV listing, the command line and the JSON lines.
DESK_PKGS=(libmodbus5 libmodbus-dev libsqlite3-0 libsqlite3-dev libcsv3 libcsv-dev libcli11-dev rapidjson-dev)
# The dashboard: the metrics, the page's chart library, and its HTTP server
# library's, which is this one line (Boost.Beast is headers only, in the
# plug-in's Boost; zlib gzips the answers made at run time, the page's fixed
# files being compressed when they are built).
DASHBOARD_PKGS=(libprometheus-cpp-core1.0 prometheus-cpp-dev libjs-chart.js)
SERVER_PKGS=(zlib1g zlib1g-dev)
TARGET_PKGS=("${PLUGIN_PKGS[@]}" "${DESK_PKGS[@]}" "${DASHBOARD_PKGS[@]}" "${SERVER_PKGS[@]}")

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi

log() { printf '[cross-setup] %s\n' "$*"; }

is_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then
    log "apt-get update"
    $SUDO apt-get update -qq
    apt_updated=1
  fi
}

# --- development-machine tools --------------------------------------------
missing=()
for p in "${HOST_PKGS[@]}"; do
  is_installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  log "installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  log "host packages present"
fi

# The cross compiler's run-time libraries are what qemu's -L prefix serves to
# target programs; they come in as its dependencies, but say so if not.
for p in libc6-mipsel-cross libstdc++6-mipsel-cross libgcc-s1-mipsel-cross; do
  is_installed "$p" || { echo "missing $p after install" >&2; exit 1; }
done

# --- target packages --------------------------------------------------------
# apt-get download NAME:mipsel only resolves once dpkg knows the architecture;
# this adds package lists, it installs nothing for mipsel.
if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
  log "dpkg --add-architecture $ARCH"
  $SUDO dpkg --add-architecture "$ARCH"
  apt_updated=0
  apt_update
fi

mkdir -p "$CACHE_DIR"
want=()
# Header and data packages are Architecture: all, which apt names without
# the :mipsel qualifier. apt-cache is slow to start, so each question is
# asked once for all packages; package lists are only fetched again when a
# package has no candidate under either name.
declare -A candidate arch_all
look_up() {
  candidate=() arch_all=()
  local name ver
  while read -r name ver; do
    candidate[$name]=$ver
  done < <(apt-cache policy "${TARGET_PKGS[@]/%/:$ARCH}" "${TARGET_PKGS[@]}" 2>/dev/null |
           awk '/^[^ ]/ { sub(/:$/, ""); name = $0 } /^  Candidate:/ { print name, $2 }')
  while read -r name; do
    arch_all[$name]=1
  done < <(apt-cache show --no-all-versions "${TARGET_PKGS[@]}" 2>/dev/null |
           awk '/^Package:/ { name = $2 } /^Architecture: all$/ { print name }')
}
resolve() {  # sets name, ver and file_arch for package $1, or fails
  name="$1:$ARCH" file_arch=$ARCH ver=${candidate[$1:$ARCH]:-}
  if [ -z "$ver" ] || [ "$ver" = "(none)" ]; then
    name=$1 file_arch=all ver=${candidate[$1]:-}
    [ -n "${arch_all[$1]:-}" ] || ver=""
  fi
  [ -n "$ver" ] && [ "$ver" != "(none)" ]
}
look_up
for p in "${TARGET_PKGS[@]}"; do
  resolve "$p" || { apt_update; look_up; }
done
for p in "${TARGET_PKGS[@]}"; do
  resolve "$p" || { echo "no candidate for $p:$ARCH" >&2; exit 1; }
  # apt-get download keeps an epoch in the file name, with ':' as %3a.
  file="${p}_${ver/:/%3a}_${file_arch}.deb"
  if [ ! -s "$CACHE_DIR/$file" ]; then
    log "downloading $name=$ver"
    # apt-get download writes into the current directory; as root apt would
    # otherwise warn that its _apt sandbox user can't write there.
    (cd "$CACHE_DIR" && apt-get download -qq -o APT::Sandbox::User=root "$name=$ver")
  fi
  [ -s "$CACHE_DIR/$file" ] || { echo "download of $name gave no $file" >&2; exit 1; }
  want+=("$file")
done

stamp="$SYSROOT/.orvane-sysroot"
wanted=$(printf '%s\n' "${want[@]}")
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  log "sysroot up to date: $SYSROOT"
else
  log "unpacking into $SYSROOT"
  rm -rf "$SYSROOT"
  mkdir -p "$SYSROOT"
  for f in "${want[@]}"; do
    dpkg-deb -x "$CACHE_DIR/$f" "$SYSROOT"
  done

  # The dashboard serves /metrics itself, with prometheus-cpp's core only:
  # the pull (civetweb) and push (curl) parts of its -dev package stay out,
  # and with them their links to libraries not unpacked here.
  rm -f "$SYSROOT/usr/lib/$TRIPLET"/libprometheus-cpp-{pull,push}.so \
        "$SYSROOT/usr/lib/$TRIPLET"/pkgconfig/prometheus-cpp-{pull,push}.pc

  # An absolute link inside the sysroot would point into the development
  # machine's own /usr; make each one relative to the sysroot instead.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case "$target" in
      /*)
        rel=$(realpath -m --relative-to="$(dirname "$link")" "$SYSROOT$target")
        ln -sfn "$rel" "$link"
        log "relinked ${link#"$SYSROOT"} -> $rel"
        ;;
    esac
  done < <(find "$SYSROOT" -type l -print0)

  dangling=$(find "$SYSROOT" -xtype l)
  if [ -n "$dangling" ]; then
    echo "dangling links in sysroot:" >&2
    echo "$dangling" >&2
    exit 1
  fi
  printf '%s\n' "$wanted" >"$stamp"
fi

libdir="$SYSROOT/usr/lib/$TRIPLET"
for f in "$libdir/libjsoncpp.so" "$SYSROOT/usr/include/jsoncpp/json/json.h" \
         "$SYSROOT/usr/include/boost/date_time/posix_time/posix_time.hpp" \
         "$libdir/libmodbus.so" "$libdir/libsqlite3.so" "$libdir/libcsv.so" \
         "$libdir/libprometheus-cpp-core.so"; do
  [ -e "$f" ] || { echo "sysroot lacks $f" >&2; exit 1; }
done
log "libjsoncpp.so -> $(readlink -f "$libdir/libjsoncpp.so" | sed "s|^$SYSROOT||")"
log "done; configure with:"
log "  cmake -S . -B $BUILD_DIR -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux.cmake"
