#!/usr/bin/env python3
"""What a history query costs the web server: orvane-host serving a history
file (made by scripts/history-generate.py) on 127.0.0.1, asked for the whole
range and for one day of one data id while another thread scrapes /metrics
back to back. Prints each query's time (best and worst of --repeat), its
answer's size, the longest and the median scrape during the whole-range
queries, the host's peak memory, and the listing's rate over the same ranges.

    scripts/history-query-bench.py FILE [--build BUILD] [--data-id 7]
        [--from 2026-01-01 --to 2027-01-01 --day 2026-06-15] [--repeat 3]

The host is started once; it adds the time index to a file made before it
existed when it opens it, and the time that takes is printed too.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request


def get(url, timeout=120):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("file")
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--host", help="an orvane-host binary other than the build's")
    p.add_argument("--data-id", type=int, default=7)
    p.add_argument("--from", dest="start", default="2026-01-01")
    p.add_argument("--to", default="2027-01-01")
    p.add_argument("--day", default="2026-06-15")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--listing", action="store_true", help="also time orvane-host history over the ranges")
    a = p.parse_args()
    host = a.host or os.path.join(a.build, "desk", "orvane-host")
    plugin = os.path.join(a.build, "orvane_kelvra.so")
    began = time.monotonic()
    proc = subprocess.Popen([host, "--plugin", plugin, "--slave", str(a.data_id), "--interval", "3600000",
                             "--http", "0", "--history", a.file],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        url = None
        for line in proc.stderr:
            m = re.search(r"dashboard on (http://\S+/)", line)
            if m:
                url = m.group(1).rstrip("/")
                break
        if url is None:
            sys.exit("orvane-host ended before its dashboard line")
        opened = time.monotonic() - began
        threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
        print(f"host up in {opened:.2f} s (opening the file, adding its time index if missing)")

        def query(first, last):
            q = f"{url}/api/history?data_id={a.data_id}&registers=1,26&from={first}&to={last}"
            times, body = [], b""
            for _ in range(a.repeat):
                t = time.monotonic()
                status, body = get(q)
                times.append(time.monotonic() - t)
                if status != 200:
                    sys.exit(f"{q}: {status} {body[:200]!r}")
            answer = json.loads(body)
            return min(times), max(times), len(body), answer

        scrapes, stop = [], threading.Event()

        def scrape():
            while not stop.is_set():
                t = time.monotonic()
                get(url + "/metrics", timeout=60)
                scrapes.append(time.monotonic() - t)

        get(url + "/metrics")
        scraper = threading.Thread(target=scrape)
        scraper.start()
        best, worst, size, answer = query(a.start, a.to)
        stop.set()
        scraper.join()
        print(f"whole range {a.start}..{a.to}: {best * 1000:.0f} ms best, {worst * 1000:.0f} ms worst; "
              f"{size} bytes, matched {answer['matched']}, step {answer['step']}, {len(answer['points'])} points"
              + (f", {answer['thinned']}" if "thinned" in answer else ""))
        print(f"  /metrics during it: {len(scrapes)} scrapes, longest {max(scrapes) * 1000:.1f} ms, "
              f"median {statistics.median(scrapes) * 1000:.1f} ms")
        best, worst, size, answer = query(a.day, a.day)
        print(f"one day {a.day}: {best * 1000:.1f} ms best, {worst * 1000:.1f} ms worst; {size} bytes, "
              f"matched {answer['matched']}, {len(answer['points'])} points")
        print(f"host's peak memory: {peak_kib(proc.pid) / 1024:.1f} MiB")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    if a.listing:
        for name, first, last in (("whole range", a.start, a.to), ("one day", a.day, a.day)):
            t = time.monotonic()
            out = subprocess.run([host, "history", a.file, "--data-id", str(a.data_id), "--from", first,
                                  "--to", last, "--csv"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            took = time.monotonic() - t
            rows = out.stdout.count(b"\n") - 1
            print(f"listing --csv, {name}: {rows} rows in {took:.2f} s ({rows / took / 1e6:.2f} M rows/s)"
                  + ("" if out.returncode == 0 else f" [exit {out.returncode}: {out.stderr[:200]!r}]"))


if __name__ == "__main__":
    main()
