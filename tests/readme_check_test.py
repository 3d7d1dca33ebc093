#!/usr/bin/python3
"""The README check's matcher: what it lets pass, and what --update writes.

A sample that drifted must fail, and --update must change only the lines
that no longer match, keeping the patterns and `...` of the rest, or the
lead's refresh would flatten every elided sample into pages of output."""
import importlib.machinery
import os
import sys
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


if __name__ == "__main__":
    unittest.main()
