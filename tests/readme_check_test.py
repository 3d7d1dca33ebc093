#!/usr/bin/python3
"""The README check's matcher: what it lets pass, and what --update writes.

A sample that drifted must fail, and --update must change only the lines
that no longer match, keeping the patterns and `...` of the rest, or the
lead's refresh would flatten every elided sample into pages of output. The
check reads the README and every doc in one order: a drift is told at its own
file's line, and --update writes the file it is in."""
import contextlib
import importlib.machinery
import io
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



def project(files):
    """A git checkout holding `files` (name: text), and an empty build folder."""
    top = tempfile.mkdtemp(prefix="readme-check-test.")
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
        with open(os.path.join(top, name), "w", encoding="utf-8") as f:
            f.write(text)
    subprocess.run(["git", "-C", top, "init", "-q"], check=True)
    subprocess.run(["git", "-C", top, "add", "-A"], check=True)
    build = os.path.join(top, "build")
    os.makedirs(build)
    return top, build


class Docs(unittest.TestCase):
    """The README and the docs checked as one run, in the order of DOCS."""

    README = "# t\n\n```console\n$ echo 7 >count; echo wrote\nwrote\n```\n"
    # The first doc reads what the README's block wrote; the second has a
    # block whose output drifted, at line 6 of its file.
    FIRST = "# a\n\nsee [b](b.md#its-heading)\n\n```console\n$ cat count\n7\n```\n"
    SECOND = "# b\n\n## Its heading\n\n```console\n$ echo new\nold\n$ echo same\nsame\n```\n"

    def check(self, files, *args, docs=("README.md", "docs/a.md", "docs/b.md")):
        top, build = project(files)
        self.addCleanup(shutil.rmtree, top, True)
        saved = check.TOP, check.DOCS
        check.TOP, check.DOCS = top, list(docs)
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = check.main([build, *args])
        finally:
            check.TOP, check.DOCS = saved
        return top, status, out.getvalue(), err.getvalue()

    def test_a_drift_is_told_at_its_docs_line(self):
        files = {"README.md": self.README, "docs/a.md": self.FIRST, "docs/b.md": self.SECOND}
        _, status, out, err = self.check(files)
        self.assertEqual(status, 1)
        self.assertIn("docs/b.md:6: the block's output drifted", err)
        self.assertIn("@@ docs/b.md line 6 @@", err)
        self.assertIn("-old\n+new", err)
        # The README's block and the doc that reads what it wrote pass.
        self.assertNotIn("README.md:", err)
        self.assertNotIn("docs/a.md", err)
        self.assertIn("3 files: 3 blocks checked (0 illustrative), 4 commands run, 1 problem(s)", out)

    def test_update_rewrites_the_doc_the_drift_is_in(self):
        files = {"README.md": self.README, "docs/a.md": self.FIRST, "docs/b.md": self.SECOND}
        top, status, out, _ = self.check(files, "--update")
        self.assertEqual(status, 0)
        self.assertIn("docs/b.md: 1 block(s) rewritten from real output", out)
        for name, text in files.items():
            with open(os.path.join(top, name), encoding="utf-8") as f:
                want = text.replace("\nold\n", "\nnew\n") if name == "docs/b.md" else text
                self.assertEqual(f.read(), want, name)

    def test_what_would_go_unchecked(self):
        # (name, files, DOCS, a problem the check must report)
        cases = [
            ("a doc the order leaves out", {"README.md": "# t\n", "docs/a.md": "# a\n", "docs/new.md": "# n\n"},
             ("README.md", "docs/a.md"), "docs/new.md: not in readme-check.py's DOCS, so its samples are not checked"),
            ("a link to a heading the doc lacks", {"README.md": "# t\n\n[x](docs/a.md#gone)\n", "docs/a.md": "# a\n"},
             ("README.md", "docs/a.md"), "README.md:3: link to docs/a.md#gone: docs/a.md has no heading #gone"),
            ("a link to a file that is not there", {"README.md": "# t\n", "docs/a.md": "# a\n\n[x](../fuzz/NONE.md)\n"},
             ("README.md", "docs/a.md"), "docs/a.md:3: link to ../fuzz/NONE.md: fuzz/NONE.md is not there"),
            ("a link within the file", {"README.md": "# t\n\n## Run `it`: now\n\n[x](#run-it-now) [y](#run-it)\n"},
             ("README.md",), "README.md:5: link to #run-it: README.md has no heading #run-it"),
        ]
        for name, files, docs, problem in cases:
            with self.subTest(name):
                _, status, _, err = self.check(files, docs=docs)
                self.assertEqual(status, 1)
                self.assertEqual([l for l in err.splitlines() if l], [problem])

    def test_a_listed_doc_not_there_yet_is_said(self):
        _, status, out, err = self.check({"README.md": "# t\n\n[x](docs/later.md)\n"},
                                         docs=("README.md", "docs/later.md"))
        self.assertEqual((status, err), (0, ""))
        self.assertIn("not there: docs/later.md", out)


if __name__ == "__main__":
    unittest.main()
