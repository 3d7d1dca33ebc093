#!/usr/bin/python3
"""What orvane-host --http keeps resident with a full line of 247 units,
measured (never asserted):

  full    kelvra-sim over TCP with 247 slaves, polled unpaced
          (--interval 0) until every unit's trend ring is full at the
          defaults; RSS sampled on the way and at the end
  paced   247 units of the built-in simulated unit at the line's real speed
          (--pace) with one page open in headless Chromium, for --minutes;
          RSS each minute

  scripts/dashboard-memory.py [full|paced] [--host build/desk/orvane-host]"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webtest  # noqa: E402

UNITS = 247


def rss_kib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def slaves():
    return [a for s in range(1, UNITS + 1) for a in ("--slave", str(s))]


def trend_sizes(host):
    """(points each unit keeps at most, the fewest a unit holds now)."""
    units = json.loads(host.request("/api/units")[1])
    fewest = min(len(json.loads(host.request(f"/api/trend?unit={s}&registers=1")[1])["points"])
                 for s in (1, UNITS // 2, UNITS))
    return units["trend_points"], fewest


def full(args):
    sim_path = os.path.join(os.path.dirname(args.host), "..", "sim", "kelvra-sim")
    with webtest.temp_dir() as tmp:
        err = open(os.path.join(tmp, "sim.err"), "w")
        sim = subprocess.Popen([sim_path, "--tcp", "0", *slaves()], stdout=err, stderr=err)
        try:
            where = webtest.wait_for("kelvra-sim's address", lambda: re.search(
                r"on (127\.0\.0\.1:\d+)", open(os.path.join(tmp, "sim.err")).read()))
            host = Host(tmp, "--tcp", where.group(1), *slaves(), "--interval", "0")
            try:
                start = time.monotonic()
                print("seconds  fewest points  RSS MiB", flush=True)
                while True:
                    cap, fewest = trend_sizes(host)
                    print(f"{time.monotonic() - start:7.0f}  {fewest:13d}  {rss_kib(host.proc.pid) / 1024:7.1f}",
                          flush=True)
                    if fewest >= cap or time.monotonic() - start > args.minutes * 60:
                        break
                    time.sleep(10)
                print(f"every ring full at {cap} points a unit: RSS {rss_kib(host.proc.pid) / 1024:.1f} MiB, "
                      f"peak {rss_kib(host.proc.pid, 'VmHWM') / 1024:.1f} MiB", flush=True)
            finally:
                host.stop()
        finally:
            sim.terminate()
            sim.wait()


class Host(webtest.Host):
    """webtest.Host without its built-in scenario's units file."""

    def __init__(self, tmp, *args):
        self.err_path = os.path.join(tmp, "host.err")
        self.out_path = os.path.join(tmp, "host.out")
        self.err = open(self.err_path, "w")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([webtest.host_binary(), "--http", "0", *args], stdout=self.out,
                                     stderr=self.err, stdin=subprocess.DEVNULL)
        self.url = webtest.wait_for("the dashboard line", self._dashboard_line, timeout=20)
        self.port = int(re.search(r":(\d+)/$", self.url).group(1))


def paced(args):
    with webtest.temp_dir() as tmp:
        host = Host(tmp, "--pace", *slaves(), "--interval", "0")
        driver = webtest.start_browser(tmp)
        try:
            driver.get(host.url)
            webtest.wait_for("the page live", lambda: driver.find_element("id", "link").text == "live", timeout=60)
            start = time.monotonic()
            print("minute  cycles of unit 1  RSS MiB", flush=True)
            for minute in range(args.minutes + 1):
                while time.monotonic() < start + 60 * minute:
                    time.sleep(1)
                done = host.metric("orvane_unit_cycles_completed_total", data_id=1, slave=1) or 0
                print(f"{minute:6d}  {int(done):16d}  {rss_kib(host.proc.pid) / 1024:7.1f}", flush=True)
            print(f"peak {rss_kib(host.proc.pid, 'VmHWM') / 1024:.1f} MiB", flush=True)
        finally:
            driver.quit()
            host.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["full", "paced"])
    p.add_argument("--host", default=os.path.join(webtest.SOURCE, "build", "desk", "orvane-host"))
    p.add_argument("--minutes", type=int, default=10)
    args = p.parse_args()
    args.host = os.path.abspath(args.host)
    os.environ["ORVANE_HOST"] = args.host
    {"full": full, "paced": paced}[args.what](args)


if __name__ == "__main__":
    main()
