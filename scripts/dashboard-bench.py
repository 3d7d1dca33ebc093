#!/usr/bin/python3
"""What the dashboard costs orvane-host, measured (never asserted):

  cpu     CPU time per completed cycle of the built-in unit at --interval MS,
          without --http, with --http and no browser, and with one page open
          in headless Chromium; the difference is the server's share.
  soak    resident memory of orvane-host --interval 0 --http with one page
          open, sampled every minute for --minutes.
  size    bytes served for / and its assets, as sent and gzip-compressed.
  page    the page in headless Chromium with a full line: kelvra-sim over TCP
          with 247 slaves polled unpaced (--interval 0, or --interval MS); the time from
          navigation to the overview filled (every row with a record), long
          tasks over 100 ms after that for --seconds, the JS heap at the
          start and the end, the event streams dropped, and the console's errors.

  scripts/dashboard-bench.py [cpu|soak|size|page] [--host build/desk/orvane-host]"""

import argparse
import gzip
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webtest  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def completed(host):
    return host.metric("orvane_unit_cycles_completed_total", data_id=258, slave=1) or 0


def records_shown(path):
    """Completed cycles so far, from the plain view's heading lines."""
    with open(path, "rb") as f:
        return f.read().count(b"\nunit 1 data id ")


def measure_cpu(args, tmp, http, page):
    """CPU seconds per completed cycle over a window of args.seconds, the
    cycles counted from the plain view on standard output in every case."""
    import subprocess
    out = os.path.join(tmp, f"cpu-{http}-{page}.out")
    argv = [webtest.host_binary(), "--config", webtest.UNITS, "--scenario", webtest.SCENARIO,
            "--interval", str(args.interval)]
    driver = None
    with open(out, "w") as stdout:
        if http:
            host = webtest.Host(tmp, "--interval", str(args.interval))
            host.out.close()
            proc = host.proc
            out = host.out_path
        else:
            proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL)
        try:
            if page:
                driver = webtest.start_browser(tmp)
                driver.get(host.url)
                webtest.wait_for("the page live", lambda: driver.find_element("id", "link").text == "live")
            time.sleep(2)
            c0, t0 = records_shown(out), cpu_seconds(proc.pid)
            time.sleep(args.seconds)
            c1, t1 = records_shown(out), cpu_seconds(proc.pid)
            return (t1 - t0) / max(c1 - c0, 1)
        finally:
            if driver:
                driver.quit()
            if http:
                host.stop()
            else:
                proc.send_signal(2)
                proc.wait()


def cpu(args):
    with webtest.temp_dir() as tmp:
        plain = measure_cpu(args, tmp, http=False, page=False)
        idle = measure_cpu(args, tmp, http=True, page=False)
        open_page = measure_cpu(args, tmp, http=True, page=True)
    print(f"CPU per cycle at --interval {args.interval} ({args.seconds} s each):")
    print(f"  without --http        {plain * 1e6:8.1f} us")
    print(f"  --http, no browser    {idle * 1e6:8.1f} us")
    print(f"  --http, one page open {open_page * 1e6:8.1f} us   (server's share {(open_page - plain) * 1e6:.1f} us)")


def soak(args):
    with webtest.temp_dir() as tmp:
        host = webtest.Host(tmp, "--interval", "0")
        driver = webtest.start_browser(tmp)
        try:
            driver.get(host.url)
            webtest.wait_for("the page live", lambda: driver.find_element("id", "link").text == "live")
            start = time.monotonic()
            print("minute  cycles     RSS KiB  event clients  dropped", flush=True)
            for minute in range(args.minutes + 1):
                while time.monotonic() < start + 60 * minute:
                    time.sleep(1)
                print(f"{minute:6d}  {int(completed(host)):9d}  {rss_kib(host.proc.pid):9d}  "
                      f"{int(host.metric('orvane_http_event_clients') or 0):13d}  "
                      f"{int(host.metric('orvane_http_event_clients_dropped_total') or 0):7d}", flush=True)
        finally:
            driver.quit()
            host.stop()


def size(args):
    with webtest.temp_dir() as tmp:
        host = webtest.Host(tmp, "--interval", "60000")
        total = total_gz = 0
        for path in ("/", "/app.js", "/style.css", "/chart.min.js"):
            with urllib.request.urlopen(host.url.rstrip("/") + path) as res:
                body = res.read()
            gz = len(gzip.compress(body, 6))
            total, total_gz = total + len(body), total_gz + gz
            print(f"  {path:14s} {len(body):8d} bytes  ({gz} gzip)")
        print(f"  {'together':14s} {total:8d} bytes  ({total_gz} gzip)")
        host.stop()


LONG_TASKS = """window.__longTasks = [];
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
}).observe({ type: 'longtask' });"""

# The overview filled; on a page from before the overview, every unit's
# panel with its record.
FILLED = """const overview = document.getElementById('overview');
const cells = overview ? document.querySelectorAll('#overview tbody tr.unit-row .age')
                       : document.querySelectorAll('section.unit .time');
return cells.length === arguments[0] && [...cells].every(c => c.textContent !== '\u2013') ? performance.now() : 0;"""


def page(args):
    units = 247
    slaves = [a for s in range(1, units + 1) for a in ("--slave", str(s))]
    sim_path = os.path.join(os.path.dirname(os.environ["ORVANE_HOST"]), "..", "sim", "kelvra-sim")
    with webtest.temp_dir() as tmp:
        sim_out = os.path.join(tmp, "sim.out")
        with open(sim_out, "w") as out:
            sim = subprocess.Popen([sim_path, "--tcp", "127.0.0.1:0", *slaves], stdout=out, stderr=out)

        def where():
            with open(sim_out) as f:
                return re.search(r"on (127\.0\.0\.1:\d+)$", f.read(), re.M)
        driver = None
        host = None
        try:
            address = webtest.wait_for("kelvra-sim's address", where).group(1)
            host = webtest.Host(tmp, "--tcp", address, *slaves, "--interval", str(args.interval), scenario=None, units=None)
            webtest.wait_for("a record of every unit", lambda: all(
                "record" in u for u in json.loads(host.request("/api/units")[1])["units"]), timeout=60)
            driver = webtest.start_browser(tmp)
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LONG_TASKS})
            driver.get(host.url)
            ready = webtest.wait_for("the overview filled", lambda: driver.execute_script(FILLED, units),
                                     timeout=60, step=0.02)
            webtest.wait_for("the page live", lambda: driver.find_element("id", "link").text == "live")
            heap0 = driver.execute_script("return performance.memory.usedJSHeapSize")
            print(f"{units} units over TCP at --interval {args.interval}; the page measured for {args.seconds:.0f} s:")
            print(f"  ready (navigation to the overview filled)  {ready:8.0f} ms")
            print(f"  JS heap at start                           {heap0 / 2**20:8.1f} MiB", flush=True)
            c0 = completed_of(host)
            time.sleep(args.seconds)
            try:
                c1 = completed_of(host)
            except OSError as e:
                # Reported, not hidden: a host that stops answering is the finding.
                print(f"  orvane-host stopped answering within {args.seconds:.0f} s: {e}", flush=True)
                c1 = None
            heap1 = driver.execute_script("return performance.memory.usedJSHeapSize")
            steady = [d for t, d in driver.execute_script("return window.__longTasks")
                      if t > ready + 5000 and d > 100]
            errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
            if c1 is not None:
                print(f"  records a second                           {(c1 - c0) / args.seconds:8.0f}")
            print(f"  long tasks > 100 ms after ready + 5 s      {len(steady):8d}"
                  + (f"   (longest {max(steady):.0f} ms)" if steady else ""))
            print(f"  JS heap after {args.seconds:.0f} s{' ' * (26 - len(str(int(args.seconds))))}"
                  f"{heap1 / 2**20:8.1f} MiB")
            if c1 is not None:
                dropped = host.metric("orvane_http_event_clients_dropped_total")
                print(f"  event streams dropped (backlog or stall)   {dropped:8.0f}")
            print(f"  the page's link at the end                 {driver.find_element('id', 'link').text:>8}")
            print(f"  console errors                             {len(errors):8d}")
            for e in errors[:5]:
                print("    " + e)
        finally:
            try:
                if driver:
                    driver.quit()
                if host:
                    host.stop()
            finally:
                sim.terminate()
                sim.wait()


def completed_of(host):
    status, text = host.request("/metrics")
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("orvane_unit_cycles_completed_total{"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["cpu", "soak", "size", "page"])
    p.add_argument("--host", default=os.path.join(webtest.SOURCE, "build", "desk", "orvane-host"))
    p.add_argument("--interval", type=int, default=None, help="10 for cpu, 0 for page")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--minutes", type=int, default=12)
    args = p.parse_args()
    if args.interval is None:
        args.interval = 0 if args.what == "page" else 10
    os.environ["ORVANE_HOST"] = os.path.abspath(args.host)
    {"cpu": cpu, "soak": soak, "size": size, "page": page}[args.what](args)


if __name__ == "__main__":
    main()
