#!/usr/bin/env python3
"""The bus end to end: orvane-host polling N simulated units on one paced
RTU line at 9600 bit/s (kelvra-sim --pace in its own process, so the desk
host's CPU is its own). Prints, for each N, cycles per second per unit and for
the line, the wire-time floor's rate, their ratio, and the host's CPU per
cycle.

    scripts/bus-bench.py [--build BUILD] [--units 1,8,32] [--seconds 12]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

def start_sim(sim, units, baud, parity):
    args = [sim, "--pty", "--pace", "--baud", str(baud), "--parity", parity]
    for slave in range(1, units + 1):
        args += ["--slave", str(slave)]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()  # the readiness line names the device last
    if not line:
        proc.kill()
        sys.exit("kelvra-sim did not start")
    return proc, line.split()[-1]


def run(build, units, seconds, baud, parity):
    sim, device = start_sim(os.path.join(build, "sim", "kelvra-sim"), units, baud, parity)
    # A cycle takes about 187 ms at 9600 bit/s; the exact floor comes from
    # the host's own output below.
    cycle_guess = 0.187 * 9600 / baud
    rounds = max(3, int(seconds / (cycle_guess * units)))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as cfg:
        json.dump({"units": [{"slave": s, "data_id": 1000 + s} for s in range(1, units + 1)]}, cfg)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    host = subprocess.run(
        [os.path.join(build, "desk", "orvane-host"), "--rtu", device, "--baud", str(baud), "--parity", parity,
         "--config", cfg.name, "--interval", "0", "--cycles", str(rounds), "--json"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    elapsed = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    sim.terminate()
    sim.wait(timeout=10)
    os.unlink(cfg.name)
    if host.returncode != 0:
        sys.exit("orvane-host failed: " + host.stderr.strip())
    lines = [json.loads(l) for l in host.stdout.splitlines() if l]
    records = [l for l in lines if "registers" in l]
    completed = len(records)
    floor = records[0]["wire_floor_ms"] / 1000.0  # the host's own figure for the line
    missed = sum(1 for l in lines if l.get("missed"))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    line_rate = completed / elapsed
    floor_rate = 1.0 / floor
    return {
        "units": units, "cycles": completed, "missed": missed, "seconds": elapsed,
        "per_unit": line_rate / units, "line": line_rate, "floor": floor_rate,
        "ratio": line_rate / floor_rate, "cpu_us_per_cycle": cpu / max(completed, 1) * 1e6,
        "floor_ms": floor * 1000,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--units", default="1,8,32")
    p.add_argument("--seconds", type=float, default=12.0, help="about how long each run polls")
    p.add_argument("--baud", type=int, default=9600)
    p.add_argument("--parity", default="E", choices="NEO")
    a = p.parse_args()
    print(f"{'units':>5} {'cycles':>6} {'missed':>6} {'per unit/s':>10} {'line/s':>7} "
          f"{'floor/s':>7} {'ratio':>6} {'host CPU/cycle':>14}")
    for n in (int(x) for x in a.units.split(",")):
        r = run(a.build, n, a.seconds, a.baud, a.parity)
        print(f"{r['units']:>5} {r['cycles']:>6} {r['missed']:>6} {r['per_unit']:>10.3f} {r['line']:>7.3f} "
              f"{r['floor']:>7.3f} {r['ratio']:>6.1%} {r['cpu_us_per_cycle']:>11.0f} us", flush=True)
    print(f"wire-time floor of one cycle at {a.baud} bit/s 8{a.parity}1: {r['floor_ms']:.1f} ms")


if __name__ == "__main__":
    main()
