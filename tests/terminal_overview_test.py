"""The terminal's overview of many units, read from a real terminal: tmux
runs orvane-host with 32 units of the built-in simulated unit in a 120x40
pane, and the test reads the pane twice a round apart. Every unit keeps its
row on the same screen line while its values change, nothing scrolls into
tmux's history, the profile's overview values show with their units, and
the one unit in alarm is marked and drawn in colour where no other row is.
Ctrl-C ends it with each unit's summary under the rows.

A tmux server of the test's own (its socket in a temp dir) is stopped by
its pid at the end."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PROFILE = os.path.join(SOURCE, "desk", "examples", "kelvra-sim-profile.json")
UNITS = 32
IN_ALARM = 7  # its high-temperature alarm (input 60) and water on the floor (77) on
CLIMBING = 5  # its return air climbs a tenth of a degree every 0.1 s
ROW = re.compile(r"^([! ]) +(\d+) +(\d+) ")


def host_binary():
    path = os.environ.get("ORVANE_HOST")
    if not path or not os.access(path, os.X_OK):
        sys.exit("ORVANE_HOST must name the built orvane-host")
    return path


def wait_for(what, condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")


class Pane:
    """One tmux pane on a server of this test's own."""

    def __init__(self, tmp, command):
        self.socket = os.path.join(tmp, "tmux.sock")
        self.tmux("-f", "/dev/null", "start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                  "new-session", "-d", "-s", "overview", "-x", "120", "-y", "40", command)
        self.server = int(self.tmux("display-message", "-p", "#{pid}"))
        self.shell = int(self.show("#{pane_pid}"))

    def host(self):
        """The pid of the command the pane's shell runs."""
        with open(f"/proc/{self.shell}/task/{self.shell}/children") as f:
            children = f.read().split()
        assert len(children) == 1, f"the pane's shell runs {children}"
        return int(children[0])

    def tmux(self, *args):
        # -u: the pane's text in UTF-8 whatever the locale the test runs in.
        return subprocess.run(["tmux", "-u", "-S", self.socket, *args], check=True, capture_output=True,
                              encoding="utf-8", timeout=10).stdout

    def show(self, fmt):
        return self.tmux("display-message", "-p", "-t", "overview", fmt).strip()

    def lines(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-t", "overview", *(["-e"] if escapes else [])).split("\n")

    def scrolled(self):
        """The lines that went up off the screen into the pane's history,
        but the note the host writes before it draws its first overview
        (tmux keeps what a clear of the whole screen wipes)."""
        if self.show("#{history_size}") == "0":
            return []
        gone = self.tmux("capture-pane", "-p", "-t", "overview", "-S", "-", "-E", "-1").rstrip("\n").split("\n")
        return [l for l in gone if not l.startswith("orvane-host: polling the simulated unit")]

    def stop(self):
        try:
            self.tmux("kill-server")
        except subprocess.CalledProcessError:
            pass
        try:
            os.kill(self.server, signal.SIGTERM)
        except ProcessLookupError:
            pass


def rows_of(lines):
    """slave -> (screen line, the row's text)."""
    rows = {}
    for i, line in enumerate(lines):
        m = ROW.match(line)
        if m:
            slave = int(m.group(2))
            assert slave not in rows, f"unit {slave} has two rows: {rows[slave][1]!r} and {line!r}"
            rows[slave] = (i, line)
    return rows


def round_of(lines):
    m = re.search(r", round (\d+);", lines[0])
    return int(m.group(1)) if m else 0


class TerminalOverviewTest(unittest.TestCase):
    def test_rows_are_redrawn_in_place_and_the_unit_in_alarm_stands_out(self):
        tmp = tempfile.mkdtemp(prefix="orvane-overview-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        scenario = {"units": [{"slave": s} for s in range(1, UNITS + 1)]}
        scenario["units"][IN_ALARM - 1]["inputs"] = {"60": 1, "77": 1}
        scenario["units"][CLIMBING - 1]["changes"] = [{"at": 0.1, "register": 1, "step": 1, "every": 0.1, "until": 3600}]
        units = {"units": [{"slave": s, "data_id": 300 + s, "profile": PROFILE} for s in range(1, UNITS + 1)]}
        for name, content in (("scenario.json", scenario), ("units.json", units)):
            with open(os.path.join(tmp, name), "w") as f:
                json.dump(content, f)
        command = " ".join([
            host_binary(), "--config", os.path.join(tmp, "units.json"),
            "--scenario", os.path.join(tmp, "scenario.json"), "--interval", "300", "; echo host ended: $?"])
        pane = Pane(tmp, command)
        self.addCleanup(pane.stop)

        def a_full_round():
            lines = pane.lines()
            rows = rows_of(lines)
            done = len(rows) == UNITS and "°C" in rows[UNITS][1] and round_of(lines) >= 2
            return lines if done else None

        try:
            first = wait_for("every unit's row with its values", a_full_round)
        except AssertionError:
            print("\n".join(pane.lines()), file=sys.stderr)
            raise
        first_escapes = pane.lines(escapes=True)
        self.assertEqual([], pane.scrolled(), "the screen scrolled")
        second = wait_for("the next round", lambda: (lambda l: l if round_of(l) > round_of(first) else None)(
            wait_for("a full round", a_full_round)))
        self.assertEqual([], pane.scrolled(), "the screen scrolled")

        # Each unit on the line it had, with the values of the new round.
        before, after = rows_of(first), rows_of(second)
        self.assertEqual(sorted(before), list(range(1, UNITS + 1)))
        self.assertEqual({s: at for s, (at, _) in before.items()}, {s: at for s, (at, _) in after.items()})
        self.assertEqual(3, min(at for at, _ in before.values()), "the title and the two lines of the header above")
        temperature = re.compile(r"(\d+\.\d) °C")
        self.assertNotEqual(temperature.search(before[CLIMBING][1]).group(1),
                            temperature.search(after[CLIMBING][1]).group(1), after[CLIMBING][1])

        # The overview's values with their units, as the profile names them.
        self.assertIn("temperature", first[2])
        self.assertIn("set_point", first[2])
        self.assertRegex(before[1][1], r"^  +1 +301  live +\d+\.\d s +23\.5 °C +48\.0 % +1 +23\.0 °C$")

        # The unit in alarm: marked, its points named, and drawn in colour;
        # no other row is.
        self.assertEqual("!", before[IN_ALARM][1][0])
        self.assertTrue(before[IN_ALARM][1].endswith("  2 on: 60 高温报警, 77 地板溢水"), before[IN_ALARM][1])
        for slave, (at, _) in before.items():
            coloured = "\x1b[1m" in first_escapes[at] or "\x1b[31m" in first_escapes[at]
            self.assertEqual(slave == IN_ALARM, coloured, f"unit {slave}: {first_escapes[at]!r}")
            if slave != IN_ALARM:
                self.assertEqual(" ", before[slave][1][0])
        self.assertIn("1 in alarm, 0 not reached", first[0])

        # Ctrl-C: the rows stay, each unit's summary below them, and the
        # shell in the pane says how the host ended.
        os.kill(pane.host(), signal.SIGINT)
        wait_for("the host to end", lambda: any(line.startswith("host ended: ") for line in pane.lines()))
        last = pane.lines()
        summaries = [line for line in last if re.match(r"unit \d+: \d+ cycles completed, 0 missed", line)]
        self.assertEqual(UNITS, len(summaries), "\n".join(last))
        self.assertIn("host ended: 0", last)


if __name__ == "__main__":
    unittest.main()
