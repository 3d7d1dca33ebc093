#!/usr/bin/python3
"""The README check's matcher: what it lets pass, and what --update writes.

A sample that drifted must fail, and --update must change only the lines
that no longer match, keeping the patterns and `...` of the rest, or the
lead's refresh would flatten every elided sample into pages of output."""
import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The script's file name has a dash, so it is loaded by path, not imported.
loader = importlib.machinery.SourceFileLoader("readme_check", os.path.join(HERE, "..", "scripts", "readme-check.py"))
check = types.ModuleType(loader.name)
check.__file__ = loader.path
sys.modules[loader.name] = check
loader.exec_module(check)

T1, T2 = "2026-12-18T12:00:00", "2027-01-02T03:04:05"


class Align(unittest.TestCase):
    def test_cases(self):
        # (name, expected, actual, vary kinds, the block as --update writes it;
        #  equal to expected exactly when the sample passes)
        cases = [
            ("same output", ["a", "b"], ["a", "b"], [], ["a", "b"]),
            ("a time by its form", [f"at {T1} ok"], [f"at {T2} ok"], ["time"], [f"at {T1} ok"]),
            ("a time without its kind drifts", [f"at {T1} ok"], [f"at {T2} ok"], [], [f"at {T2} ok"]),
            ("a cycle time", ["cycle 1 183.2 ms"], ["cycle 1 0.4 ms"], ["ms"], ["cycle 1 183.2 ms"]),
            ("a changed count is no time", ["cycle 1 183.2 ms"], ["cycle 2 183.2 ms"], ["ms"],
             ["cycle 2 183.2 ms"]),
            ("... stands for lines", ["head", "...", "tail"], ["head", "x", "y", "tail"], [],
             ["head", "...", "tail"]),
            ("... stands for no line", ["head", "...", "tail"], ["head", "tail"], [], ["head", "...", "tail"]),
            ("... inside a line", ['{"a":1,...,"z":9}'], ['{"a":1,"b":2,"z":9}'], [], ['{"a":1,...,"z":9}']),
            ("a line gone from the output", ["a", "b", "c"], ["a", "c"], [], ["a", "c"]),
            ("a line new in the output", ["a", "c"], ["a", "b", "c"], [], ["a", "b", "c"]),
            ("a drifted line beside an elision keeps the elision",
             ["head", "...", f"end {T1} 3 records"], ["head", "x", "y", f"end {T2} 4 records"], ["time"],
             ["head", "...", f"end {T2} 4 records"]),
            ("a new line after the last elision", ["head", "...", "sum"], ["head", "x", "sum", "late"], [],
             ["head", "...", "sum", "late"]),
            ("an order that changed", ["end line", "summary"], ["summary", "end line"], [],
             ["summary", "end line"]),
            ("text that looks like a pattern is literal", ["a.b (x)"], ["aXb (x)"], [], ["aXb (x)"]),
        ]
        for name, expected, actual, kinds, written in cases:
            with self.subTest(name):
                self.assertEqual(check.align(expected, actual, kinds), written)


class Blocks(unittest.TestCase):
    def test_reading(self):
        text = "\n".join([
            "# t", "",
            "```console vary=time,pts tty", "$ one \\", "    two", "out 1", "...", "$ three", "```", "",
            "```sh", "$ not a sample", "```", "",
            "    ```console illustrative", "    $ four", "    ```",
        ])
        blocks, _ = check.read_blocks(text)
        self.assertEqual([b.line for b in blocks], [4, 16])
        first = blocks[0]
        self.assertEqual(first.vary, ["time", "pts"])
        self.assertIn("tty", first.options)
        self.assertEqual(check.transcript(first), [(["$ one \\", "    two"], ["out 1", "..."]), (["$ three"], [])])
        self.assertEqual(blocks[1].lines, ["$ four"])
        self.assertIn("illustrative", blocks[1].options)


class Scratch(unittest.TestCase):
    """The folder the samples run in: the tracked files, copied, and nothing
    of the user's, whatever the checkout holds beside them."""

    def test_holds_a_copy_of_the_tracked_files_only(self):
        top = tempfile.mkdtemp(prefix="readme-check-test.")
        build = os.path.join(top, "build")
        self.addCleanup(shutil.rmtree, top, True)
        tracked = {"README.md": "# t\n", "scripts/run.sh": "echo hi\n", "desk/examples/u.json": "{}\n"}
        for name, text in tracked.items():
            os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
            with open(os.path.join(top, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(top, "scripts/run.sh"), 0o755)
        git = ["git", "-C", top, "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(git[:3] + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "t"], check=True)
        # What a user who ran the README's examples in the checkout has there.
        os.makedirs(build)
        strays = ["run.db", "run.db-wal", "units.json", "desk/examples/mine.json"]
        for name in strays:
            with open(os.path.join(top, name), "w") as f:
                f.write("the user's\n")

        old_top = check.TOP
        check.TOP = top
        try:
            work = check.scratch(build)
        finally:
            check.TOP = old_top
        self.addCleanup(shutil.rmtree, work, True)
        found = set()
        for folder, dirs, files in os.walk(work):
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
            found |= {os.path.relpath(os.path.join(folder, n), work) for n in files + dirs}
        self.assertEqual(found - {"build", "desk", "desk/examples", "scripts"}, set(tracked))
        self.assertEqual(os.path.realpath(os.path.join(work, "build")), os.path.realpath(build))
        self.assertTrue(os.access(os.path.join(work, "scripts/run.sh"), os.X_OK))
        # A block that writes over a tracked file, or makes run.db, leaves
        # the checkout as it was.
        for name in ("README.md", "desk/examples/u.json", "run.db"):
            with open(os.path.join(work, name), "w") as f:
                f.write("changed by a block\n")
        with open(os.path.join(top, "README.md")) as f:
            self.assertEqual(f.read(), "# t\n")
        with open(os.path.join(top, "desk/examples/u.json")) as f:
            self.assertEqual(f.read(), "{}\n")
        with open(os.path.join(top, "run.db")) as f:
            self.assertEqual(f.read(), "the user's\n")


if __name__ == "__main__":
    unittest.main()
