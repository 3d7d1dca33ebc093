"""The OpenWrt recipes' DEPENDS against what the built MIPS binaries need:
the recipes as they are agree with the binaries, and a recipe that lacks a
library, names one nothing needs, or keeps its DEPENDS beside the made line
is caught, each by name."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "openwrt-depends.py")
BUILD = os.environ.get("ORVANE_MIPS_BUILD", "")
READELF = os.environ.get("ORVANE_READELF", "mipsel-linux-gnu-readelf")


def check(recipes):
    return subprocess.run([sys.executable, SCRIPT, "--readelf", READELF, "--recipes", recipes, "--check", BUILD],
                          capture_output=True, text=True)


class Depends(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BUILD, "desk", "orvane-host")):
            self.fail("ORVANE_MIPS_BUILD must name the MIPS build with its desk tools")

    def test_recipes_as_they_are_agree(self):
        r = check(os.path.join(SOURCE, "openwrt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("NEEDED/orvane-host:=", r.stdout)

    def test_a_recipe_that_strays_is_caught(self):
        host = "orvane-host/Makefile"
        cases = [
            # name, recipe file, text replaced, by, words the failure names
            ("lacks zlib", host, " +prometheus-cpp-core +zlib\n", " +prometheus-cpp-core\n", "lacks +zlib"),
            ("names a library nothing needs", host, "NEEDED/kelvra-sim:=+jsoncpp",
             "NEEDED/kelvra-sim:=+cpp-httplib +jsoncpp", "names +cpp-httplib"),
            ("DEPENDS kept beside the line", host, "  DEPENDS:=$(NEEDED/orvane-host-nodashboard)",
             "  DEPENDS:=+libstdcpp +libmodbus", "Package/orvane-host-nodashboard's DEPENDS"),
            ("no line for the package", host, "NEEDED/kelvra-sim:=", "KELVRA_SIM_DEPENDS:=",
             "no NEEDED/kelvra-sim line"),
            ("plug-in without the site's host", "Makefile", "+libstdcpp +$(ORVANE_HOST_PKG)", "+libstdcpp",
             "lacks +$(ORVANE_HOST_PKG)"),
        ]
        for name, recipe, old, new, words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                recipes = os.path.join(tmp, "openwrt")
                shutil.copytree(os.path.join(SOURCE, "openwrt"), recipes)
                path = os.path.join(recipes, recipe)
                with open(path) as f:
                    text = f.read()
                self.assertIn(old, text)
                with open(path, "w") as f:
                    f.write(text.replace(old, new, 1))
                r = check(recipes)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)


if __name__ == "__main__":
    unittest.main()
