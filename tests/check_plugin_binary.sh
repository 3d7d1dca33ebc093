#!/bin/sh
# Checks the built plug-in as the gateway's loader will see it:
#   check_plugin_binary.sh PLUGIN READELF NM CLASS MACHINE
# CLASS is ELF32 or ELF64, MACHINE a word of readelf's Machine line (X86-64, MIPS).
set -eu
plugin=$1 readelf=$2 nm=$3 class=$4 machine=$5
fail=0
say() { echo "$*"; }

header=$("$readelf" -h "$plugin")
for want in "Class: *$class" "little endian" "Type: *DYN" "Machine: .*$machine"; do
    if ! printf '%s\n' "$header" | grep -q "$want"; then
        say "FAIL: $plugin: ELF header lacks '$want'"; fail=1
    fi
done

# Only the system's standard run-time libraries may be needed; JsonCpp and the
# host framework come from the host process.
needed=$("$readelf" -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
    case $lib in
        libstdc++.so.*|libm.so.*|libgcc_s.so.*|libc.so*|ld-musl-*) ;;
        *) say "FAIL: $plugin needs $lib"; fail=1 ;;
    esac
done
say "NEEDED: $(echo $needed)"

# One exported symbol, the entry point.
defined=$("$nm" -D --defined-only "$plugin" | awk '{print $NF}' | sort -u)
if [ "$defined" != "get_providers" ]; then
    say "FAIL: $plugin defines more than get_providers:"; printf '%s\n' "$defined" | head -20; fail=1
fi
say "defined: $(echo $defined)"
exit $fail
