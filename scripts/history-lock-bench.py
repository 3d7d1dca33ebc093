#!/usr/bin/env python3
"""What another writer holding the history costs the poll: orvane-host
polling its built-in unit back to back with --history, once with the file
free and once while a second connection holds it (BEGIN IMMEDIATE, as a
transaction left open at a sqlite3 prompt does). Prints each run's cycle
times from its --json lines, its wall time and the rows saved; with the file
held the rows wait in memory and the end of the run counts them. With
--units N the line carries N units, and the round (one cycle of each) is
timed too, first while records can still wait and then, past the queue's
3600 records, once it is full.

    scripts/history-lock-bench.py [--build BUILD] [--cycles 20] [--units 1]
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


QUEUE = 3600  # records that may wait, all units together


def run(host, db, cycles, units):
    started = time.monotonic()
    slaves = [a for i in range(1, units + 1) for a in ("--slave", str(i))]
    r = subprocess.run([host, "--cycles", str(cycles), "--interval", "0", "--json", "--history", db] + slaves,
                       capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - started
    if r.returncode != 0:
        sys.exit("orvane-host failed: " + r.stderr.strip())
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    # The built-in unit's polls ("poll" before its records said "simulated"),
    # not a record restored from the history.
    polled = [v for v in lines if "registers" in v and v.get("source") != "cache"]
    cycle_ms = [v["cycle_ms"] for v in polled]
    notes = [(sum(1 for w in lines[:i] if "registers" in w and w.get("source") != "cache"), v["text"])
             for i, v in enumerate(lines) if v.get("note") == "history"]
    rounds = {}
    for v in polled:
        rounds[v["cycle"]] = rounds.get(v["cycle"], 0) + v["cycle_ms"]
    return cycle_ms, wall, notes, [rounds[k] for k in sorted(rounds)]


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--cycles", type=int, default=20)
    p.add_argument("--units", type=int, default=1)
    a = p.parse_args()
    host = os.path.join(a.build, "desk", "orvane-host")
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "h.db")
        subprocess.run([host, "--cycles", "1", "--history", db], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        for held in (False, True):
            other = sqlite3.connect(db, isolation_level=None)
            if held:
                other.execute("BEGIN IMMEDIATE")
            before = sqlite3.connect(db).execute("SELECT count(*) FROM records").fetchone()[0]
            cycle_ms, wall, notes, rounds = run(host, db, a.cycles, a.units)
            if held:
                other.execute("COMMIT")
            other.close()
            after = sqlite3.connect(db).execute("SELECT count(*) FROM records").fetchone()[0]
            print(f"{'held' if held else 'free'}: {len(cycle_ms)} cycles, cycle ms median "
                  f"{statistics.median(cycle_ms):.1f} max {max(cycle_ms):.1f}; run {wall:.2f} s; "
                  f"{after - before} rows saved")
            full_at = QUEUE // a.units
            if a.units > 1 or len(rounds) > full_at:
                early, late = rounds[:full_at], rounds[full_at + 1:]
                text = f"    round ms median {statistics.median(early):.1f}"
                if held and late:
                    text += f" while records can wait, {statistics.median(late):.1f} once the queue is full"
                print(text)
            for at, n in notes:
                print(f"    after {at} records: {n}")


if __name__ == "__main__":
    main()
