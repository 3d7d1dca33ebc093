#!/usr/bin/python3
"""Runs the examples of the README and the docs and compares what they print
with what the files show.

A fenced block whose info string starts with `console` is a transcript:
lines starting with `$ ` are commands (a trailing backslash continues one on
the next line), the lines below each its output. The rest of the info string
says how to run and match it:

  vary=KIND,...   figures that change from run to run or machine to machine
                  (see VARY), matched by their form, not their value
  tty             standard output and error on a pseudo-terminal, as a person
                  sees them (the table view); otherwise both on one pipe
  from=SCRIPT,... not run here (it is the test command, or it installs and
                  builds): its `== ` stage lines and `   TITLE: ` step lines
                  must be ones those scripts print, its package count the
                  number setup-debian.sh installs, its figures of the VARY
                  kinds matched by form
  illustrative    not run nor matched; the text beside it says why

A line that is only `...` stands for any number of lines, `...` inside a line
for any text. The files are read in the order of DOCS, and each file's
commands in its own order, all in one scratch folder that holds a copy of
the files git tracks (never the user's own, nor anything they might write
back to) and has the built tools on PATH, so a later block, in the same file
or a later one, reads what an earlier one wrote. A doc in docs/ that DOCS
does not name is a problem (it would go unchecked), and so is a link to a
file that is not there or to a heading that file lacks.

  readme-check.py BUILD_DIR            check; a block that drifted is shown as
                                       a diff at its file and line
  readme-check.py BUILD_DIR --update   rewrite drifted lines from the real
                                       output, in whichever file they are,
                                       keeping the lines that still match
                                       (their patterns and `...`)
"""
import argparse
import difflib
import errno
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMAND_SECONDS = 60

# The files checked, in the order their commands run. A doc's block may read
# what an earlier file's wrote: the history's listing reads the run.db its own
# first block writes, the errors of desk-host.md write units.json over and
# over. A listed doc that is not there yet (docs/alerting.md on a branch that
# lacks it) is said, not failed: it is checked from the commit that adds it.
DOCS = [
    "README.md",
    "docs/plugin.md",
    "docs/desk-host.md",
    "docs/simulator.md",
    "docs/history-and-replay.md",
    "docs/dashboard-and-metrics.md",
    "docs/alerting.md",
    "docs/gateway.md",
    "docs/development.md",
    "docs/performance.md",
]

# Each kind is one regular expression; in an expected line, text that it
# matches stands for any text it matches.
VARY = {
    # a local time to the second, as every tool writes times
    "time": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d",
    # a measured time: cycle times, a run's length
    "ms": r"\d+(?:\.\d+)? ms",
    "s": r"\d+ s\b",
    "json-ms": r'(?<=cycle_ms":)\d+(?:\.\d+)?',
    # a pseudo-terminal's number and a free port
    "pts": r"/dev/pts/\d+",
    "port": r"(?<=127\.0\.0\.1:)\d+|(?<=\]:)\d+|(?<=localhost:)\d+",
    # sizes and counts that depend on the compiler and the tests of the day
    "bytes": r"\d+ bytes",
    "count": r"\b\d+(?= (?:passed|failed|steps|tests|of \d+|executions|executables|installed)\b)|(?<=\[)\d+/\d+(?=\])",
    "rate": r"\d+/s\b",
}

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]")


class Block:
    def __init__(self, line, info, lines, name="README.md"):
        self.name = name  # the file, as DOCS names it
        self.line = line  # its line of the first content line, 1-based
        words = info.split()
        self.kind = words[0] if words else ""
        self.options = {}
        for w in words[1:]:
            key, _, value = w.partition("=")
            self.options[key] = value
        self.lines = lines
        self.vary = [v for v in self.options.get("vary", "").split(",") if v]
        for v in self.vary:
            if v not in VARY:
                sys.exit(f"{name}:{line}: unknown vary kind {v!r} (known: {', '.join(VARY)})")


def read_blocks(text, name="README.md"):
    blocks, lines, i = [], text.split("\n"), 0
    fence = re.compile(r"^(\s*)```(.*)$")
    while i < len(lines):
        m = fence.match(lines[i])
        if not m:
            i += 1
            continue
        indent, info = m.group(1), m.group(2).strip()
        start, i = i + 1, i + 1
        while i < len(lines) and lines[i].strip() != "```":
            i += 1
        body = [l[len(indent):] if l.startswith(indent) else l.lstrip() for l in lines[start:i]]
        if info.split()[:1] == ["console"]:
            blocks.append(Block(start + 1, info, body, name))
        i += 1
    return blocks, lines


def transcript(block):
    """[(command lines, output lines)] of a transcript block."""
    steps, i, lines = [], 0, block.lines
    while i < len(lines) and not lines[i].startswith("$ "):
        i += 1
    if i:
        sys.exit(f"{block.name}:{block.line}: a transcript starts with a `$ ` command")
    while i < len(lines):
        command = [lines[i]]
        while command[-1].endswith("\\") and i + 1 < len(lines):
            i += 1
            command.append(lines[i])
        i += 1
        out = []
        while i < len(lines) and not lines[i].startswith("$ "):
            out.append(lines[i])
            i += 1
        steps.append((command, out))
    return steps


def line_pattern(expected, kinds):
    """A regular expression for one expected line."""
    alternatives = [re.compile(VARY[k]) for k in kinds]
    out, i = [], 0
    while i < len(expected):
        if expected.startswith("...", i):
            out.append(".*?")
            i += 3
            continue
        for a in alternatives:
            m = a.match(expected, i)
            if m and m.end() > i:
                out.append("(?:" + a.pattern + ")")
                i = m.end()
                break
        else:
            out.append(re.escape(expected[i]))
            i += 1
    return re.compile("".join(out))


def align(expected, actual, kinds):
    """The expected lines as they should read for this output: each line that
    matches kept as written, each that does not replaced by the real one, the
    `...` lines kept where they still stand for something. Equal to
    `expected` exactly when the output matches."""
    wild = [e.strip() == "..." for e in expected]
    pats = [None if w else line_pattern(e, kinds) for e, w in zip(expected, wild)]
    n, m = len(expected), len(actual)
    inf = float("inf")
    # cost[i][j]: fewest changed lines to make expected[i:] match actual[j:]
    cost = [[inf] * (m + 1) for _ in range(n + 1)]
    move = [[None] * (m + 1) for _ in range(n + 1)]
    cost[n][m] = 0
    for i in range(n, -1, -1):
        for j in range(m, -1, -1):
            if i == n and j == m:
                continue
            best, how = inf, None
            if i < n and wild[i]:
                if cost[i + 1][j] < best:
                    best, how = cost[i + 1][j], "skip"
                if j < m and cost[i][j + 1] < best:
                    best, how = cost[i][j + 1], "absorb"
            else:
                if i < n and j < m:
                    c = (0 if pats[i].fullmatch(actual[j]) else 1) + cost[i + 1][j + 1]
                    if c < best:
                        best, how = c, "pair"
                if i < n and cost[i + 1][j] + 1 < best:
                    best, how = cost[i + 1][j] + 1, "drop"
                if j < m and cost[i][j + 1] + 1 < best:
                    best, how = cost[i][j + 1] + 1, "add"
            cost[i][j], move[i][j] = best, how
    out, i, j = [], 0, 0
    while i < n or j < m:
        how = move[i][j]
        if how == "skip":
            out.append(expected[i])
            i += 1
        elif how == "absorb":
            j += 1
        elif how == "pair":
            out.append(expected[i] if pats[i].fullmatch(actual[j]) else actual[j])
            i, j = i + 1, j + 1
        elif how == "drop":
            i += 1
        else:
            out.append(actual[j])
            j += 1
    return out


def scratch(build):
    """A folder that holds a copy of the project's tracked files, and `build`.

    Only what git tracks is copied: the examples write files of their own
    (run.db, units.json) where they run, and a user who ran them in the
    checkout has such files there, which must neither change what a block
    prints nor be written to. A copy, not links, so that nothing a block
    does reaches the checkout."""
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        sys.exit(f"readme-check: {TOP} is not a git checkout: {listed.stderr.decode(errors='replace').strip()}")
    work = tempfile.mkdtemp(prefix="orvane-readme.")
    for name in listed.stdout.decode("utf-8", "surrogateescape").split("\0"):
        source = os.path.join(TOP, name)
        # A tracked file deleted in the working tree is not there to copy.
        if not name or not os.path.lexists(source):
            continue
        target = os.path.join(work, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))
    return work


def environment(work):
    env = dict(os.environ)
    env["PATH"] = f"{work}/build/desk:{work}/build/sim:{env.get('PATH', '/usr/bin:/bin')}"
    env["LC_ALL"] = "C.UTF-8"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run(command, work, env, tty):
    """What the command prints, its lines cleaned of terminal controls."""
    text = "\n".join(command)[2:]
    deadline = time.monotonic() + COMMAND_SECONDS
    if tty:
        master, slave = pty.openpty()
        # A pty's number is reused as soon as it is free: a host elsewhere on
        # the machine that reopens a lost line by name would otherwise write
        # its requests into this one. Masters take this lock before they
        # write; it lasts while the command holds the terminal.
        fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        proc = subprocess.Popen(["bash", "-c", text], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        chunks = []
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                chunk = b""
            if not chunk:
                break
            chunks.append(chunk)
        os.close(master)
        output = b"".join(chunks)
    else:
        proc = subprocess.Popen(["bash", "-c", text], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = proc.communicate(timeout=COMMAND_SECONDS)
        except subprocess.TimeoutExpired:
            output = b""
    try:
        proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return [f"(still running after {COMMAND_SECONDS} s; stopped)"]
    text = ANSI.sub("", output.decode("utf-8", "replace")).replace("\r\n", "\n")
    # A rewritten progress line leaves only its last form.
    lines = [l.rsplit("\r", 1)[-1].rstrip() for l in text.split("\n")]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def package_count():
    """How many packages setup-debian.sh installs by default."""
    script = os.path.join(TOP, "scripts", "setup-debian.sh")
    out = subprocess.run(["bash", "-c", f'set -- ; eval "$(sed -n "/^packages=(/,/)/p" "{script}")"; '
                          'echo ${#packages[@]}'], capture_output=True, text=True, check=True)
    return int(out.stdout)


def printed_by(scripts):
    """The stage lines and step titles the scripts print (`stage "..."`,
    `quiet TITLE`, `echo "   TITLE: ..."`), the stage lines as patterns, and
    the package counts they install (setup-debian.sh's own list, or with the
    extra packages of a call), with those of the scripts they run."""
    stages, titles, seen, todo = [], set(), set(), list(scripts)
    base = package_count()
    counts = {base}
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        text = open(os.path.join(TOP, path), encoding="utf-8").read()
        for m in re.finditer(r'^\s*(?:stage "|echo "== )([^"]*)"', text, re.M):
            words = re.split(r"\$\{[^}]*\}|\$\(\([^)]*\)\)|\$\([^)]*\)|\$\w+", m.group(1))
            stages.append(re.compile("== " + ".+".join(re.escape(w) for w in words)))
        for m in re.finditer(r'^\s*quiet\s+("[^"]+"|\S+)', text, re.M):
            titles.add(m.group(1).strip('"'))
        for m in re.finditer(r'echo "   ([a-z][\w-]*)\b', text):
            titles.add(m.group(1))
        for m in re.finditer(r"^need_packages\s+(.*)$", text, re.M):
            titles.add("packages")
            counts.add(base + len(m.group(1).split()))
        for m in re.finditer(r"scripts/([\w-]+\.sh)", text):
            todo.append("scripts/" + m.group(1))
    return stages, titles, counts


def check_from(block):
    """Problems of a block that shows a script's own output."""
    stages, titles, counts = printed_by(block.options["from"].split(","))
    problems = []
    step = re.compile(r"^   ([\w -]+?|fuzz \w+|FAILED): ")
    for offset, line in enumerate(block.lines):
        where = f"{block.name}:{block.line + offset}"
        if line.startswith("== "):
            if not any(p.fullmatch(line) for p in stages):
                problems.append(f"{where}: no script prints the stage line {line!r}")
        m = step.match(line)
        if m and m.group(1).split()[0] not in {t.split()[0] for t in titles}:
            problems.append(f"{where}: no script has a step {m.group(1)!r}")
        m = re.search(r"all (\d+) present", line)
        if m and int(m.group(1)) not in counts:
            problems.append(f"{where}: {line.strip()!r}, but the scripts install "
                            + " or ".join(str(c) for c in sorted(counts)) + " packages")
    return problems


def report(block, old, new):
    """A drifted block as a unified diff at its place in its file."""
    diff = list(difflib.unified_diff(old, new, block.name, "real output", lineterm="", n=2))
    shifted = []
    for d in diff:
        m = re.match(r"^@@ -(\d+)(,\d+)? \+(\d+)(,\d+)? @@", d)
        if m:
            first = block.line + int(m.group(1)) - 1
            d = f"@@ {block.name} line {first} @@"
        shifted.append(d)
    return "\n".join(shifted)


def anchors(lines):
    """The anchors of a Markdown file's headings, as GitHub makes them: lower
    case, punctuation dropped, spaces as dashes, a repeated one numbered."""
    found, seen, fence = set(), {}, False
    for line in lines:
        if line.lstrip().startswith("```"):
            fence = not fence
            continue
        m = None if fence else re.match(r"^#{1,6} (.*?)\s*$", line)
        if m:
            a = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            n = seen.get(a, 0)
            seen[a] = n + 1
            found.add(a if n == 0 else f"{a}-{n}")
    return found


def check_links(name, lines, absent):
    """Problems of a file's links to the project's own files: a file that is
    not there, a heading its anchor does not name. Links out (http:) are not
    followed; a link to a listed doc that is absent is not judged."""
    problems, fence = [], False
    folder = os.path.dirname(name)
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fence = not fence
            continue
        if fence or line.startswith("    "):
            continue
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            into = os.path.normpath(os.path.join(folder, path)) if path else name
            if into in absent:
                continue
            full = os.path.join(TOP, into)
            if not os.path.exists(full):
                problems.append(f"{name}:{number}: link to {target}: {into} is not there")
            elif anchor and into.endswith(".md"):
                with open(full, encoding="utf-8") as f:
                    if anchor not in anchors(f.read().split("\n")):
                        problems.append(f"{name}:{number}: link to {target}: {into} has no heading #{anchor}")
    return problems


def unlisted():
    """Docs in docs/ that DOCS leaves out, which nothing would check."""
    folder = os.path.join(TOP, "docs")
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return [f"docs/{n}" for n in names if n.endswith(".md") and f"docs/{n}" not in DOCS]


def rewrite(path, lines, blocks, changed):
    """The file with each changed block's lines replaced, indented as its fence."""
    out, i = [], 0
    starts = {b.line: b for b in blocks}
    while i < len(lines):
        b = starts.get(i + 1)
        if b is None or (i + 1) not in changed:
            out.append(lines[i])
            i += 1
            continue
        indent = re.match(r"^(\s*)", lines[i - 1]).group(1)
        out += [(indent + l).rstrip() if l else "" for l in changed[i + 1]]
        i += len(b.lines)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the native build folder, with build/desk and build/sim")
    parser.add_argument("--update", action="store_true", help="rewrite drifted blocks from the real output")
    args = parser.parse_args(argv)

    files, absent = [], set()
    for name in DOCS:
        path = os.path.join(TOP, name)
        if not os.path.exists(path):
            absent.add(name)
            continue
        with open(path, encoding="utf-8") as f:
            blocks, lines = read_blocks(f.read(), name)
        files.append((name, path, blocks, lines))
    problems = [f"{n}: not in readme-check.py's DOCS, so its samples are not checked" for n in unlisted()]
    for name, _, _, lines in files:
        problems += check_links(name, lines, absent)

    work = scratch(args.build)
    env = environment(work)
    drifts, ran, changed = [], 0, {}
    try:
        for name, _, blocks, _ in files:
            for block in blocks:
                if "illustrative" in block.options:
                    continue
                if "from" in block.options:
                    problems += check_from(block)
                    continue
                new = []
                for command, expected in transcript(block):
                    actual = run(command, work, env, "tty" in block.options)
                    ran += 1
                    new += command + align(expected, actual, block.vary)
                if new != block.lines:
                    changed.setdefault(name, {})[block.line] = new
                    drifts.append(f"{name}:{block.line}: the block's output drifted\n"
                                  + report(block, block.lines, new))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.update and changed:
        for name, path, blocks, lines in files:
            if name in changed:
                rewrite(path, lines, blocks, changed[name])
                print(f"{name}: {len(changed[name])} block(s) rewritten from real output")
        drifts = []

    sys.stdout.flush()
    for f in problems + drifts:
        print(f, file=sys.stderr)
    if drifts:
        print(f"(if the change is meant: {sys.argv[0]} {args.build} --update)", file=sys.stderr)
    sys.stderr.flush()
    every = [b for _, _, blocks, _ in files for b in blocks]
    shown = sum(1 for b in every if "illustrative" in b.options)
    missing = f"; not there: {', '.join(sorted(absent))}" if absent else ""
    print(f"{len(files)} files: {len(every) - shown} blocks checked ({shown} illustrative), {ran} commands run, "
          f"{len(problems) + len(drifts)} problem(s){missing}")
    return 1 if problems or drifts else 0


if __name__ == "__main__":
    sys.exit(main())
