"""The gateway's path end to end: the MIPS orvane-host (with the MIPS
orvane_kelvra.so) and the MIPS kelvra-sim under qemu-mipsel, against the
native tools, each run held against the same run of the native tools on
both ends. The wire is real: libmodbus on both ends of a pseudo-terminal pair
at 9600 8E1, or loopback TCP; the histories are real SQLite files.

ORVANE_MIPS_BIN names the folder of the MIPS tools' launchers (the build's
gateway/), ORVANE_NATIVE_BIN the native build directory. Without the native
tools the run is skipped (exit 77) with a line saying what to build."""

import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "web"))
from webtest import wait_for  # noqa: E402

SCENARIO = os.path.join(SOURCE, "sim", "scenarios", "alarm-demo.json")
UNITS = os.path.join(SOURCE, "desk", "examples", "two-units.json")
CYCLES = 4  # the demo's alarm comes on in the third: two cycles before, two after
RUN_TIMEOUT = 120
SERIAL = ["--baud", "9600", "--parity", "E", "--data-bits", "8", "--stop-bits", "1"]


def find_tools():
    mips = os.environ.get("ORVANE_MIPS_BIN", "")
    native = os.environ.get("ORVANE_NATIVE_BIN", "")
    tools = {
        ("mips", "host"): os.path.join(mips, "orvane-host"),
        ("mips", "sim"): os.path.join(mips, "kelvra-sim"),
        ("mips", "host-no-dashboard"): os.path.join(mips, "orvane-host-no-dashboard"),
        ("native", "host"): os.path.join(native, "desk", "orvane-host"),
        ("native", "sim"): os.path.join(native, "sim", "kelvra-sim"),
    }
    missing = [p for p in tools.values() if not os.access(p, os.X_OK)]
    if missing:
        print("gateway tests skipped: no " + ", ".join(missing) +
              "; build the native tools (scripts/build-native.sh build) and configure this build with "
              "-DORVANE_NATIVE_BIN=that directory (scripts/test-cross.sh does both)", file=sys.stderr)
        sys.exit(77)
    return tools


TOOLS = find_tools()


class Sim:
    """kelvra-sim started by the test, stopped by its pid with SIGTERM."""

    def __init__(self, tmp, isa, *args):
        n = len(os.listdir(tmp))
        self.out_path = os.path.join(tmp, f"sim-{n}.out")
        self.err_path = os.path.join(tmp, f"sim-{n}.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([TOOLS[(isa, "sim")], *args], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        line = wait_for("kelvra-sim's serving line", self._serving, timeout=30)
        # A bare TCP port is served on both loopbacks: "127.0.0.1:P and [::1]:P".
        self.where = line.rsplit(" on ", 1)[1].split(" and ")[0]

    def _serving(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"kelvra-sim exited with {self.proc.returncode}: {self._read(self.err_path)}")
        for line in self._read(self.out_path).splitlines():
            if line.startswith("kelvra-sim: serving slaves "):
                return line
        return None

    @staticmethod
    def _read(path):
        with open(path) as f:
            return f.read()

    def line_args(self):
        """The host's options for this unit's line."""
        if self.where.startswith("/dev/"):
            return ["--rtu", self.where, *SERIAL]
        return ["--tcp", self.where]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("kelvra-sim did not end on SIGTERM")
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_host(isa, *args, tool="host"):
    """(exit status, JSON lines, stderr) of one orvane-host run to its end."""
    done = subprocess.run([TOOLS[(isa, tool)], *args], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          stdin=subprocess.DEVNULL)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, lines, done.stderr


def poll_facts(lines):
    """What must not differ between two hosts: every line but for the times
    it was read at and how long it took."""
    facts = []
    for line in lines:
        line = dict(line)
        for moment in ("time", "cycle_ms", "mean_cycle_ms"):
            line.pop(moment, None)
        if "summary" in line:
            line["summary"] = {k: v for k, v in line["summary"].items() if k != "mean_cycle_ms"}
        facts.append(line)
    return facts


def stored(path):
    """(data id, bytes 4..142) of every record, in the order saved: the
    record but for its header and the stamp of the moment it was read."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return [(data_id, bytes(record[4:143])) for data_id, record in
                db.execute("SELECT data_id, record FROM records ORDER BY id")]


def listing(isa, path, *args):
    status, lines, err = run_host(isa, "history", path, "--json", *args)
    assert status == 0, err
    for line in lines:
        for moment in ("time", "stamp"):
            line.pop(moment, None)
    return lines


def modbus_tcp(address, function, first, count):
    """One Modbus TCP request read raw: the unit's state as the wire holds
    it, seen by neither host."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, function, first, count))
        answer = b""
        while len(answer) < 9 or len(answer) < 6 + struct.unpack(">H", answer[4:6])[0]:
            chunk = s.recv(512)
            assert chunk, f"unit at {address} closed the connection"
            answer += chunk
    assert answer[7] == function, f"exception {answer[8]} to function {function}"
    data = answer[9:9 + answer[8]]
    if function == 3:
        return list(struct.unpack(f">{count}H", data))
    return [(data[i // 8] >> (i % 8)) & 1 for i in range(count)]


def unit_state(address):
    return {"registers": modbus_tcp(address, 3, 0, 54), "coil": modbus_tcp(address, 1, 41, 1)[0]}


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp_dir = tempfile.TemporaryDirectory(prefix="orvane-gateway-")
        cls.tmp = cls.tmp_dir.name
        # The demo scenario as the native host records it from its built-in
        # unit at one poll a second: served back in lock-step, one record
        # per poll cycle, it gives every host the same unit whatever its
        # speed, which qemu's is not.
        cls.recording = os.path.join(cls.tmp, "demo.db")
        status, lines, err = run_host("native", "--config", UNITS, "--scenario", SCENARIO, "--cycles", str(CYCLES),
                                      "--history", cls.recording, "--json")
        assert status == 0, err
        cls.runs = {}

    @classmethod
    def tearDownClass(cls):
        cls.tmp_dir.cleanup()

    def poll(self, host, sim, line):
        """The demo replayed by one ISA's kelvra-sim to the other's host, once
        per combination: (JSON lines, history file)."""
        key = (host, sim, line)
        if key not in self.runs:
            history = os.path.join(self.tmp, f"{host}-host-{sim}-sim-{line}.db")
            serve = ["--pty", *SERIAL] if line == "pty" else ["--tcp", "0"]
            with Sim(self.tmp, sim, "--replay", self.recording, "--replay-step", "--config", UNITS, *serve) as unit:
                status, lines, err = run_host(host, "--config", UNITS, *unit.line_args(), "--cycles", str(CYCLES),
                                              "--interval", "0", "--history", history, "--json")
            self.assertEqual(status, 0, err)
            self.runs[key] = (lines, history)
        return self.runs[key]

    def test_each_cycle_of_the_demo_matches_the_native_run(self):
        native_lines, native_history = self.poll("native", "native", "pty")
        # The reference itself must show what the comparison is about.
        records = [line for line in native_lines if "cycle" in line]
        self.assertEqual(len(records), 2 * CYCLES)
        high_temperature = [a["state"] for r in records if r["unit"] == 1 for a in r["alarms"] if a["input"] == 60]
        self.assertEqual(high_temperature, [False, False, True, True])
        self.assertEqual(len(stored(native_history)), 2 * CYCLES)

        cases = [
            # (what, host's ISA, unit's ISA, line)
            ("MIPS host, native unit, pty 9600 8E1", "mips", "native", "pty"),
            ("MIPS host, native unit, TCP", "mips", "native", "tcp"),
            ("native host, MIPS unit, pty 9600 8E1", "native", "mips", "pty"),
            ("native host, MIPS unit, TCP", "native", "mips", "tcp"),
        ]
        for what, host, sim, line in cases:
            with self.subTest(what):
                reference_lines, reference_history = self.poll("native", "native", line)
                lines, history = self.poll(host, sim, line)
                self.assertEqual(poll_facts(lines), poll_facts(reference_lines))
                self.assertEqual(stored(history), stored(reference_history))

    def test_commands_write_what_the_native_host_writes(self):
        # Each command aims at a different register or the coil, so the
        # unit's end state shows every write. Over TCP the test reads that
        # state off the wire itself, coil and all; on the serial line the
        # native host reads it back, registers only (the record holds no
        # coil).
        # The unit starts switched on, so the coil's command switches it off.
        commands = ["106:25", "110:21", "100", '320:{"signal_id":"140800280010"}']
        wanted = {("register", 26): 250, ("register", 29): 210, ("register", 8): 0, ("coil", 41): 0}

        def read_back(unit):
            if not unit.where.startswith("/dev/"):
                state = unit_state(unit.where)
                return {**{("register", a): v for a, v in enumerate(state["registers"])}, ("coil", 41): state["coil"]}
            status, lines, err = run_host("native", "--slave", "1", *unit.line_args(), "--cycles", "1",
                                          "--interval", "0", "--json")
            self.assertEqual(status, 0, err)
            (record,) = [line for line in lines if "registers" in line]
            return {("register", int(a)): v for a, v in record["registers"].items()}

        def commanded(isa, line):
            serve = ["--pty", *SERIAL] if line == "pty" else ["--tcp", "0"]
            with Sim(self.tmp, "native", *serve, "--slave", "1") as unit:
                before = read_back(unit)
                args = [a for c in commands for a in ("--command", c)]
                status, lines, err = run_host(isa, "--slave", "1", *unit.line_args(), "--cycles", "2",
                                              "--interval", "0", "--json", *args)
                self.assertEqual(status, 0, err)
                return before, read_back(unit), [line for line in lines if "command" in line]

        for what, line in (("TCP", "tcp"), ("pty 9600 8E1", "pty")):
            with self.subTest(what):
                native_before, native_after, native_commands = commanded("native", line)
                changed = {k: v for k, v in native_after.items() if native_before[k] != v}
                self.assertEqual(changed, {k: v for k, v in wanted.items() if k in native_after})
                before, after, mips_commands = commanded("mips", line)
                self.assertEqual(before, native_before)
                self.assertEqual(after, native_after)
                self.assertEqual(mips_commands, native_commands)

    def test_histories_cross_between_the_gateway_and_the_desk(self):
        # Written on the gateway, listed on the desk.
        _, mips_history = self.poll("mips", "native", "pty")
        _, native_history = self.poll("native", "native", "pty")
        for what, args in (("records", []), ("alarm changes", ["--alarms"])):
            with self.subTest(f"the native listing of the MIPS host's history: {what}"):
                self.assertEqual(listing("native", mips_history, *args), listing("native", native_history, *args))

        # Written on the desk, restored on the gateway: each unit's newest
        # record comes out of the cache before the first poll.
        newest = {}
        for record in listing("native", native_history):
            newest[record["data_id"]] = record
        self.assertEqual(len(newest), 2)

        def restored(isa):
            history = os.path.join(self.tmp, f"restore-by-{isa}.db")
            shutil.copyfile(native_history, history)
            with Sim(self.tmp, "native", "--tcp", "0", "--slave", "1", "--slave", "2") as unit:
                status, lines, err = run_host(isa, "--config", UNITS, *unit.line_args(), "--cycles", "1",
                                              "--interval", "0", "--history", history, "--json")
            self.assertEqual(status, 0, err)
            return [line for line in lines if line.get("source") == "cache"]

        mips_cache = restored("mips")
        self.assertEqual(poll_facts(mips_cache), poll_facts(restored("native")))
        self.assertEqual(len(mips_cache), 2)
        for line in mips_cache:
            with self.subTest(f"restored record of data id {line['data_id']}"):
                record = newest[line["data_id"]]
                self.assertEqual(line["registers"], record["registers"])
                self.assertEqual(line["inputs"], record["inputs"])
                self.assertEqual(sorted(a["input"] for a in line["alarms"] if a["state"]),
                                 sorted(a["input"] for a in record["alarms_on"]))

    def test_a_host_without_the_dashboard_says_so(self):
        status, lines, err = run_host("mips", "--cycles", "1", "--http", "0", tool="host-no-dashboard")
        self.assertEqual((status, lines), (2, []))
        self.assertEqual(err, "orvane-host: --http: the dashboard was not built into this orvane-host\n")


if __name__ == "__main__":
    unittest.main()
