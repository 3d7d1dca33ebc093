#!/usr/bin/python3
"""The OpenWrt packages' run-time dependencies, made from what their built
MIPS binaries need: each binary's NEEDED entries, read by readelf, mapped to
the OpenWrt package that carries that library. The recipes keep the result
in one line per package,

    NEEDED/orvane-host:=+jsoncpp +libatomic ...

which the package's DEPENDS names.

  openwrt-depends.py [--readelf READELF] MIPS_BUILD_DIR            print the lines
  openwrt-depends.py [--readelf READELF] --check MIPS_BUILD_DIR    fail when a recipe disagrees
  openwrt-depends.py [--readelf READELF] --update MIPS_BUILD_DIR   rewrite the recipes' lines

--recipes DIR reads the recipes from another copy of openwrt/.
"""
import argparse
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Library (soname) -> the OpenWrt package that carries it. "" for the C
# library's own parts and libgcc, which every image holds (OpenWrt's
# DEFAULT_PACKAGES) and no recipe names; None for a package's own library.
# glibc's sonames stand beside musl's: the suite's binaries are built on
# glibc, the SDK's on musl, where libm, libpthread and the rest are libc.so.
PROVIDER = {
    "libc.so": "", "libc.so.6": "", "libm.so.6": "", "libpthread.so.0": "", "libdl.so.2": "",
    "librt.so.1": "", "ld.so.1": "", "ld-musl-mipsel-sf.so.1": "", "libgcc_s.so.1": "",
    "libstdc++.so.6": "libstdcpp",
    "libatomic.so.1": "libatomic",
    "libmodbus.so.5": "libmodbus",
    "libsqlite3.so.0": "libsqlite3",
    "libjsoncpp.so.25": "jsoncpp",
    "libz.so.1": "zlib",
    # Not in OpenWrt's feeds: built by the recipes beside these (openwrt/libcsv,
    # openwrt/prometheus-cpp) from Debian's sources.
    "libcsv.so.3": "libcsv",
    "libprometheus-cpp-core.so.1.0": "prometheus-cpp-core",
    "libhostsim.so": None,
}

# Recipe (under openwrt/), package, the files of the build dir it installs
# that are ELF, and what it needs that no NEEDED entry says: the plug-in binds
# to the site's host, whose package the recipe names by a setting.
PACKAGES = [
    ("Makefile", "orvane-kelvra", ["orvane_kelvra.so"], ["+$(ORVANE_HOST_PKG)"]),
    ("orvane-host/Makefile", "orvane-host",
     ["desk/orvane-host", "hostsim/libhostsim.so", "orvane_kelvra.so"], []),
    ("orvane-host/Makefile", "orvane-host-nodashboard",
     ["desk/orvane-host-no-dashboard", "hostsim/libhostsim.so", "orvane_kelvra.so"], []),
    ("orvane-host/Makefile", "kelvra-sim", ["sim/kelvra-sim"], []),
]


def needed(readelf, path):
    out = subprocess.run([readelf, "-d", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def depends(readelf, build, files, extra):
    """The package's DEPENDS words; raises on a library no package is known for."""
    words = set()
    for f in files:
        path = os.path.join(build, f)
        if not os.path.exists(path):
            raise SystemExit(f"openwrt-depends.py: {path}: not built")
        for lib in needed(readelf, path):
            if lib not in PROVIDER:
                raise SystemExit(f"openwrt-depends.py: {f} needs {lib}, and no OpenWrt package is known to "
                                 f"carry it: add it to PROVIDER")
            if PROVIDER[lib]:
                words.add("+" + PROVIDER[lib])
    return sorted(words) + extra


def recipe_line(text, package):
    m = re.search(rf"^NEEDED/{re.escape(package)}:=(.*)$", text, re.M)
    return m.group(1).split() if m else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--readelf", default="mipsel-linux-gnu-readelf")
    p.add_argument("--recipes", default=os.path.join(TOP, "openwrt"))
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--update", action="store_true")
    args = p.parse_args()

    bad = []
    for recipe, package, files, extra in PACKAGES:
        want = depends(args.readelf, args.build, files, extra)
        line = f"NEEDED/{package}:={' '.join(want)}"
        path = os.path.join(args.recipes, recipe)
        with open(path) as f:
            text = f.read()
        shown = recipe_line(text, package)
        if args.update and shown != want:
            if shown is None:
                raise SystemExit(f"openwrt-depends.py: {path}: no NEEDED/{package} line to rewrite")
            text = re.sub(rf"^NEEDED/{re.escape(package)}:=.*$", line.replace("\\", "\\\\"), text, flags=re.M)
            with open(path, "w") as f:
                f.write(text)
            shown = want
        print(line)
        where = os.path.relpath(path, args.recipes)
        if shown is None:
            bad.append(f"{where}: no NEEDED/{package} line")
        elif sorted(shown) != sorted(want):
            missing = sorted(set(want) - set(shown))
            extra_words = sorted(set(shown) - set(want))
            bad.append(f"{where}: NEEDED/{package} " +
                       "; ".join(([f"lacks {' '.join(missing)}"] if missing else []) +
                                 ([f"names {' '.join(extra_words)}, which its binaries do not need"]
                                  if extra_words else [])))
        # The package must depend on the line, not on a list kept beside it.
        block = re.search(rf"^define Package/{re.escape(package)}\n(.*?)^endef", text, re.M | re.S)
        if not block or not re.search(rf"^\s*DEPENDS:=\$\(NEEDED/{re.escape(package)}\)\s*$", block.group(1), re.M):
            bad.append(f"{where}: Package/{package}'s DEPENDS is not $(NEEDED/{package})")
    if (args.check or args.update) and bad:
        for b in bad:
            print(f"openwrt-depends.py: {b}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
