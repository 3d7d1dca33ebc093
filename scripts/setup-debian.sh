#!/usr/bin/env bash
# Installs the Debian packages that building the plug-in, the stand-in host and
# the tests needs, skipping those already there. Usage: setup-debian.sh [PKG...]
# (extra packages are added to the default set).
set -euo pipefail

# The plug-in needs JsonCpp and Boost.DateTime; the desk tools and tests also
# libmodbus, SQLite, CLI11, RapidJSON, libcsv and Google Benchmark; the desk
# host's dashboard prometheus-cpp, Chart.js and zlib, with Debian's brotli and
# gzip tools to compress the page's files when it is built, and its tests a
# headless Chromium driven by Selenium (with a font for the alarms' Chinese
# names), Prometheus and promtool, and Alertmanager for the alerting rules'
# end-to-end test. The docs' examples read the JSON lines with jq and ask
# the dashboard with curl; scripts/desk-size.sh packs the gateway's flash
# with squashfs-tools. The scan's tests run an independent unit, Debian's
# pymodbus (with its serial transport) under the system Python, on a socat
# pty pair.
packages=(g++ cmake ninja-build pkg-config libjsoncpp-dev libboost-dev googletest libgtest-dev libgmock-dev binutils
          libmodbus-dev libsqlite3-dev libcli11-dev rapidjson-dev libbenchmark-dev libcsv-dev
          prometheus-cpp-dev libjs-chart.js zlib1g-dev brotli gzip squashfs-tools
          chromium chromium-driver python3-selenium fonts-wqy-microhei prometheus
          prometheus-alertmanager jq curl python3-pymodbus python3-serial-asyncio socat "$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "== all ${#packages[@]} present"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "== installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
