#!/usr/bin/env bash
# The main job on a desk: builds the plug-in and shows one cycle of it under
# the stand-in host.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build-native.sh" "$top/build" >/dev/null
exec "$top/build/tools/orvane_demo" "$top/build/orvane_kelvra.so"
