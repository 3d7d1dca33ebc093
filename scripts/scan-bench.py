#!/usr/bin/env python3
"""What a scan costs on a paced simulated line: kelvra-sim --pace at 9600
bit/s 8E1 with one unit (slave 1) on a pseudo-terminal, and orvane-host scan
over it, first at that one setting over ids 1..247, then the default sweep
(every setting of its list, 247 ids each). Prints each run's time against its
goal, the probes, what was found, and the per-probe time-out of each setting.

    scripts/scan-bench.py [--build BUILD] [--one-only] [--quick]

--quick runs the sweep with --quick as well, to show what it saves.
"""
import argparse
import json
import os
import subprocess
import sys
import time

GOALS = {"one setting": 30.0, "default sweep": 8 * 60.0}


def start_sim(build):
    proc = subprocess.Popen([os.path.join(build, "sim", "kelvra-sim"), "--pty", "--baud", "9600", "--parity", "E",
                             "--slave", "1", "--pace"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()  # the readiness line names the device last
    if not line:
        proc.kill()
        sys.exit("kelvra-sim did not start")
    return proc, line.split()[-1]


def scan(build, device, extra):
    started = time.monotonic()
    run = subprocess.run([os.path.join(build, "desk", "orvane-host"), "scan", "--rtu", device, "--json"] + extra,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=3600)
    wall = time.monotonic() - started
    lines = [json.loads(l) for l in run.stdout.splitlines() if l.strip()]
    summary = next((l["summary"] for l in lines if "summary" in l), None)
    if summary is None:
        sys.exit("orvane-host scan wrote no summary: " + run.stderr.strip())
    finds = [l for l in lines if "summary" not in l]
    return wall, summary, finds


def report(name, goal, wall, summary, finds):
    units = ["slave %d at %d %d%s%d" % (f["slave"], f["baud"], f["data_bits"], f["parity"], f["stop_bits"])
             for f in finds if f["answer"] == "registers"]
    garbled = sum(1 for f in finds if f["answer"] == "garbled")
    verdict = "within" if wall <= goal else "OVER"
    print("%-14s %4d settings x %s ids, %5d probes: %6.1f s (%.1f ms a probe), %s the goal of %.0f s; found: %s; "
          "garbled answers: %d" % (name, len(summary["settings"]), summary["ids"], summary["probes"], wall,
                                   1000.0 * wall / max(summary["probes"], 1), verdict, goal,
                                   ", ".join(units) or "none", garbled))
    return wall <= goal


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--one-only", action="store_true", help="only the one setting at 9600 8E1")
    p.add_argument("--quick", action="store_true", help="also the sweep with --quick")
    a = p.parse_args()
    sim, device = start_sim(a.build)
    ok = True
    try:
        wall, summary, finds = scan(a.build, device, ["--baud", "9600", "--parity", "E", "--stop-bits", "1"])
        ok &= report("one setting", GOALS["one setting"], wall, summary, finds)
        if not a.one_only:
            wall, summary, finds = scan(a.build, device, [])
            ok &= report("default sweep", GOALS["default sweep"], wall, summary, finds)
        if a.quick:
            wall, summary, finds = scan(a.build, device, ["--quick"])
            report("sweep --quick", GOALS["default sweep"], wall, summary, finds)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
