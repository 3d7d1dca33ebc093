#!/usr/bin/env python3
"""The bus end to end: orvane-host polling N simulated units on one paced
RTU line at 9600 bit/s (kelvra-sim --pace in its own process, so the desk
host's CPU is its own). Prints, for each N, cycles per second per unit and for
the line, the wire-time floor's rate, their ratio, and the host's CPU per
cycle with its --json view (whose lines give the counts and the floor).

    scripts/bus-bench.py [--build BUILD] [--units 1,8,32] [--seconds 12] [--host ORVANE_HOST]

--host polls with another orvane-host against BUILD's kelvra-sim: the MIPS
one under qemu-mipsel is build-mips/gateway/orvane-host.

With --unpaced, the host against the least a master can do instead: one
unit of kelvra-sim answering at once on a pseudo-terminal, polled back to
back in turn by bench/orvane_bare_master (the same four reads with bare
libmodbus), by orvane-host with plain lines and by orvane-host --json. The
host's rate leaves out its start (a one-cycle run's time is taken off).

    scripts/bus-bench.py --unpaced [--cycles 5000] [--rounds 3]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

def start_sim(sim, units, baud, parity, pace=True):
    args = [sim, "--pty", "--baud", str(baud), "--parity", parity] + (["--pace"] if pace else [])
    for slave in range(1, units + 1):
        args += ["--slave", str(slave)]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()  # the readiness line names the device last
    if not line:
        proc.kill()
        sys.exit("kelvra-sim did not start")
    return proc, line.split()[-1]


def run(build, units, seconds, baud, parity, host_binary=None):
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
        [host_binary or os.path.join(build, "desk", "orvane-host"), "--rtu", device, "--baud", str(baud),
         "--parity", parity, "--config", cfg.name, "--interval", "0", "--cycles", str(rounds), "--json"],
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


def timed(args):
    """Wall and CPU seconds of one program run to its end, and its output.

    The output goes to a file, not a pipe: a reader decoding megabytes of
    JSON as they come would set the pace of the program it measures."""
    with tempfile.TemporaryFile() as out:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        done = subprocess.run(args, stdout=out, stderr=subprocess.PIPE, text=True, timeout=600)
        elapsed = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.exit(f"{os.path.basename(args[0])} failed: {done.stderr.strip()}")
        out.seek(0)
        text = out.read().decode("utf-8")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu, text


def unpaced(build, cycles, rounds, baud, parity):
    sim, device = start_sim(os.path.join(build, "sim", "kelvra-sim"), 1, baud, parity, pace=False)
    bare = [os.path.join(build, "bench", "orvane_bare_master"), "--rtu", device, "--baud", str(baud),
            "--parity", parity]
    host = [os.path.join(build, "desk", "orvane-host"), "--rtu", device, "--baud", str(baud), "--parity", parity,
            "--interval", "0"]
    rates = {"bare": [], "plain": [], "json": []}
    cpus = {"bare": [], "plain": [], "json": []}
    try:
        for _ in range(rounds):
            _, cpu, text = timed(bare + ["--cycles", str(cycles)])
            out = json.loads(text)
            if out["missed"]:
                sys.exit(f"orvane_bare_master: {out['missed']} of {cycles} cycles missed")
            rates["bare"].append(out["per_second"])
            cpus["bare"].append(cpu / cycles * 1e6)
            for view, flag in (("plain", []), ("json", ["--json"])):
                start_wall, start_cpu, _ = timed(host + ["--cycles", "1"] + flag)
                wall, cpu, text = timed(host + ["--cycles", str(cycles)] + flag)
                done = text.count('"registers"') if flag else text.count(" registers ")
                if done != cycles:
                    sys.exit(f"orvane-host{' --json' if flag else ''}: {done} of {cycles} cycles completed")
                rates[view].append((cycles - 1) / (wall - start_wall))
                cpus[view].append((cpu - start_cpu) / (cycles - 1) * 1e6)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    bare_rate = statistics.median(rates["bare"])
    print(f"one unit, kelvra-sim unpaced on a pseudo-terminal, {cycles} cycles a run, median of {rounds} runs in turn")
    print(f"{'poller':<24} {'cycles/s':>9} {'of bare':>8} {'CPU/cycle':>10}")
    for view, name in (("bare", "bare libmodbus loop"), ("plain", "orvane-host (plain)"), ("json", "orvane-host --json")):
        rate = statistics.median(rates[view])
        print(f"{name:<24} {rate:>9.0f} {rate / bare_rate:>8.2f} {statistics.median(cpus[view]):>7.0f} us")
    print("each run: " + ", ".join(f"{k} " + " ".join(f"{r:.0f}" for r in v) for k, v in rates.items()))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--host", help="the orvane-host to poll with (default: BUILD's), e.g. a MIPS build's "
                                  "gateway/orvane-host, which runs it under qemu-mipsel")
    p.add_argument("--units", default="1,8,32")
    p.add_argument("--seconds", type=float, default=12.0, help="about how long each run polls")
    p.add_argument("--baud", type=int, default=9600)
    p.add_argument("--parity", default="E", choices="NEO")
    p.add_argument("--unpaced", action="store_true", help="the host against a bare libmodbus loop, unpaced")
    p.add_argument("--cycles", type=int, default=5000, help="--unpaced: cycles of each run")
    p.add_argument("--rounds", type=int, default=3, help="--unpaced: runs of each program, taken in turn")
    a = p.parse_args()
    if a.unpaced:
        unpaced(a.build, a.cycles, a.rounds, a.baud, a.parity)
        return
    print(f"{'units':>5} {'cycles':>6} {'missed':>6} {'per unit/s':>10} {'line/s':>7} "
          f"{'floor/s':>7} {'ratio':>6} {'host CPU/cycle (--json)':>23}")
    for n in (int(x) for x in a.units.split(",")):
        r = run(a.build, n, a.seconds, a.baud, a.parity, a.host)
        print(f"{r['units']:>5} {r['cycles']:>6} {r['missed']:>6} {r['per_unit']:>10.3f} {r['line']:>7.3f} "
              f"{r['floor']:>7.3f} {r['ratio']:>6.1%} {r['cpu_us_per_cycle']:>20.0f} us", flush=True)
    print(f"wire-time floor of one cycle at {a.baud} bit/s 8{a.parity}1: {r['floor_ms']:.1f} ms")


if __name__ == "__main__":
    main()
