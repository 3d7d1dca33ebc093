#!/usr/bin/env python3
"""What another writer holding the history costs the poll: orvane-host
polling its built-in unit back to back with --history, once with the file
free and once while a second connection holds it (BEGIN IMMEDIATE, as a
transaction left open at a sqlite3 prompt does). Prints each run's cycle
times from its --json lines, its wall time and the rows saved; with the file
held the rows wait in memory and the end of the run counts them.

    scripts/history-lock-bench.py [--build BUILD] [--cycles 20]
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def run(host, db, cycles):
    started = time.monotonic()
    r = subprocess.run([host, "--cycles", str(cycles), "--interval", "0", "--json", "--history", db],
                       capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - started
    if r.returncode != 0:
        sys.exit("orvane-host failed: " + r.stderr.strip())
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    cycle_ms = [v["cycle_ms"] for v in lines if "registers" in v and v.get("source") == "poll"]
    notes = [v["text"] for v in lines if v.get("note") == "history"]
    return cycle_ms, wall, notes


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--cycles", type=int, default=20)
    a = p.parse_args()
    host = os.path.join(a.build, "desk", "orvane-host")
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "h.db")
        subprocess.run([host, "--cycles", "1", "--history", db], stdout=subprocess.DEVNULL, check=True)
        for held in (False, True):
            other = sqlite3.connect(db, isolation_level=None)
            if held:
                other.execute("BEGIN IMMEDIATE")
            before = sqlite3.connect(db).execute("SELECT count(*) FROM records").fetchone()[0]
            cycle_ms, wall, notes = run(host, db, a.cycles)
            if held:
                other.execute("COMMIT")
            other.close()
            after = sqlite3.connect(db).execute("SELECT count(*) FROM records").fetchone()[0]
            print(f"{'held' if held else 'free'}: {len(cycle_ms)} cycles, cycle ms median "
                  f"{statistics.median(cycle_ms):.1f} max {max(cycle_ms):.1f}; run {wall:.2f} s; "
                  f"{after - before} rows saved")
            for n in notes:
                print("   ", n)


if __name__ == "__main__":
    main()
