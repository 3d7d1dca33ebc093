#!/usr/bin/python3
"""A full line as a site runs it, measured (never asserted): 247 paced units
on one RTU pty at 9600 8E1 (a round of about 46 s), faults on 80 of them,
orvane-host --history --http --json, a real Prometheus with
desk/alerting/orvane-rules.yml and a real Alertmanager sending to a webhook
here, both run with the prometheus.yml and alertmanager.yml of
docs/alerting.md (only their addresses put in), and a page open in headless
Chromium throughout. The unit
is killed twice for 60 s. At the end it prints the notifications delivered
by kind and unit, the missed cycles against the rounds due, and the page's
row states after each outage.

Of the 80 units with faults, 78 lose the odd answer (noise a line has) and
2 fail most of theirs; the second kind should page as missing cycles, the
first should not.

  scripts/alert-soak.py [--minutes 32] [--outages 8,20] [--host build/desk/orvane-host]"""

import argparse
import collections
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import monitoring  # noqa: E402
import simline  # noqa: E402
import webtest  # noqa: E402

UNITS = 247
NOISY = range(1, 79)    # an odd answer lost
SICK = (79, 80)         # most answers lost
OUTAGE_S = 60

STATES = """return [...document.querySelectorAll('#overview tbody tr.unit-row')]
  .map(r => r.querySelector('.state').textContent);"""


class Receiver(http.server.ThreadingHTTPServer):
    """Alertmanager's webhook: each alert's firing and its resolution once,
    stamped when first told, and the notifications counted. A notification
    lists every alert of its group, those told before among them."""

    def __init__(self, t0):
        self.got = []
        self.seen = set()
        self.notifications = 0
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with receiver.lock:
                    receiver.notifications += 1
                    for a in body["alerts"]:
                        told = (a["fingerprint"], a["startsAt"], a["status"])
                        if told in receiver.seen:
                            continue
                        receiver.seen.add(told)
                        receiver.got.append((time.monotonic() - t0, a["status"], a["labels"],
                                             a["annotations"].get("summary", "")))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def start(tmp, name, argv):
    log = open(os.path.join(tmp, name + ".log"), "w")
    return subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def ready(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=5) as res:
        return res.status == 200


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default=os.path.join(webtest.SOURCE, "build", "desk", "orvane-host"))
    p.add_argument("--minutes", type=float, default=32)
    p.add_argument("--outages", default="8,20", help="minutes at which the unit is killed for 60 s")
    args = p.parse_args()
    os.environ["ORVANE_HOST"] = os.path.abspath(args.host)
    os.environ.setdefault("KELVRA_SIM", os.path.join(os.path.dirname(os.environ["ORVANE_HOST"]), "..", "sim",
                                                     "kelvra-sim"))
    outages = [float(m) * 60 for m in args.outages.split(",")]

    with webtest.temp_dir() as tmp:
        scenario = os.path.join(tmp, "units.json")
        units = []
        for s in range(1, UNITS + 1):
            u = {"slave": s}
            if s in NOISY:
                u["faults"] = [{"kind": "no-answer" if s % 2 else "bad-crc", "every": 97 + s % 5}]
            elif s in SICK:
                u["faults"] = [{"kind": "no-answer", "every": 2}]
            units.append(u)
        with open(scenario, "w") as f:
            json.dump({"units": units}, f)
        link = os.path.join(tmp, "ttyKELVRA")

        def new_sim():
            return simline.Sim(tmp, "--scenario", scenario, "--pace", "--baud", "9600", "--parity", "E", link=link)

        t0 = time.monotonic()
        receiver = Receiver(t0)
        sims = [new_sim()]
        procs = []
        driver = None
        host = None
        try:
            slaves = [a for s in range(1, UNITS + 1) for a in ("--slave", str(s))]
            host = webtest.Host(tmp, "--rtu", link, "--baud", "9600", "--parity", "E", *slaves, "--json",
                                "--history", os.path.join(tmp, "run.db"), scenario=None, units=None)
            am_port, prom_port = simline.free_port(), simline.free_port()
            prom_config, am_config = monitoring.write(tmp, host.port, am_port, receiver.server_address[1])
            procs.append(start(tmp, "alertmanager", [
                shutil.which("prometheus-alertmanager") or "/usr/bin/prometheus-alertmanager",
                f"--config.file={am_config}", f"--storage.path={os.path.join(tmp, 'am')}",
                f"--web.listen-address=127.0.0.1:{am_port}", "--cluster.listen-address=", "--log.level=warn"]))
            procs.append(start(tmp, "prometheus", [
                shutil.which("prometheus") or "/usr/bin/prometheus", f"--config.file={prom_config}",
                f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}", f"--web.listen-address=127.0.0.1:{prom_port}",
                "--log.level=warn"]))
            for port in (am_port, prom_port):
                webtest.wait_for("a monitoring server ready", lambda: ready(port), timeout=60, step=0.2)

            driver = webtest.start_browser(tmp)
            driver.get(host.url)
            samples = []  # (t, state counts)

            def sample():
                try:
                    states = driver.execute_script(STATES)
                except Exception as e:  # the page is the finding, not the script's end
                    states = ["page: " + type(e).__name__]
                samples.append((time.monotonic() - t0, collections.Counter(states)))

            cuts = []  # (killed at, back at)
            end = args.minutes * 60
            loads = [os.getloadavg()[0]]

            # The outages keep to their times whatever the page's sampling
            # takes on a loaded machine.
            def cut_line():
                for at in outages:
                    while time.monotonic() - t0 < at:
                        time.sleep(0.5)
                    sims[-1].kill()
                    killed = time.monotonic() - t0
                    while time.monotonic() - t0 < killed + OUTAGE_S:
                        time.sleep(0.5)
                    sims.append(new_sim())
                    cuts.append((killed, time.monotonic() - t0))
            cutter = threading.Thread(target=cut_line, daemon=True)
            cutter.start()
            while time.monotonic() - t0 < end:
                now = time.monotonic() - t0
                sample()
                if int(now) % 60 < 3:
                    loads.append(os.getloadavg()[0])
                time.sleep(2 if any(0 <= now - back < 90 for _, back in cuts) or now < 90 or
                           any(0 <= at - now < 5 for at in outages) else 10)
            cutter.join(timeout=OUTAGE_S + 30)

            status, text = host.request("/metrics")
            round_s = [float(x.rsplit(" ", 1)[1]) for x in text.splitlines()
                       if x.startswith("orvane_poll_round_seconds ")]
            dropped = host.metric("orvane_http_event_clients_dropped_total")
            notes = [li.text for li in driver.find_elements("css selector", "#notes li")]
        finally:
            if driver:
                driver.quit()
            if host:
                host.stop()
            for proc in procs:
                stop(proc)
            for s in sims:
                s.kill()

        lines = [json.loads(x) for x in host.stdout().splitlines() if x.startswith("{")]
        summaries = {o["unit"]: o["summary"] for o in lines if "summary" in o}
        back_notes = [o["lost_cycles"] for o in lines if o.get("note") == "line" and o.get("state") == "up"]

    print(f"soak: {UNITS} paced units at 9600 8E1, {args.minutes:.0f} min, outages of {OUTAGE_S} s at "
          + ", ".join(f"{k / 60:.1f}" for k, _ in cuts) + " min; last round " +
          (f"{round_s[0]:.1f} s" if round_s else "?"))
    print(f"machine load average (1 min) over the run: min {min(loads):.1f}, max {max(loads):.1f}")
    print(f"notifications delivered: {receiver.notifications}")
    print("alerts told by kind (firing/resolved):")
    kinds = collections.Counter((lab["alertname"], st) for _, st, lab, _ in receiver.got)
    for (name, st), n in sorted(kinds.items()):
        print(f"  {name:26s} {st:9s} {n:5d}")
    for name in ("OrvaneUnitRecordStale", "OrvaneUnitMissingCycles", "OrvaneAlarmPointOn"):
        who = sorted({int(lab["slave"]) for _, st, lab, _ in receiver.got
                      if lab["alertname"] == name and st == "firing" and "slave" in lab})
        if who:
            print(f"  {name} fired for slaves {who}")
    for t, st, lab, summary in receiver.got:
        print(f"  at {t:7.1f} s: {lab['alertname']} {st}: {summary}")
    print("missed cycles against rounds due:")
    print(f"  'back after N cycles' notes: {back_notes}")
    lost = collections.Counter(s.get("lost_to_line", 0) for s in summaries.values())
    print(f"  lost_to_line per unit (value: units): {dict(sorted(lost.items()))}")
    for group, members in (("healthy", [s for s in range(1, UNITS + 1) if s not in NOISY and s not in SICK]),
                           ("noisy", list(NOISY)), ("sick", list(SICK))):
        done = sum(summaries[s]["completed"] for s in members if s in summaries)
        missed = sum(summaries[s]["missed"] - summaries[s].get("lost_to_line", 0) for s in members if s in summaries)
        print(f"  {group:7s} ({len(members):3d} units): {done} completed, {missed} missed with the line there")
    print("page row states:")
    for killed, back in cuts:
        print(f"  outage {killed:6.1f}..{back:6.1f} s:")
        for t, counts in samples:
            if back <= t <= back + 70 and (t - back < 12 or int(t - back) % 10 < 2):
                print(f"    +{t - back:5.1f} s  {dict(counts)}")
    for t, counts in samples:
        if t < 40:
            print(f"  start {t:5.1f} s  {dict(counts)}")
    print(f"  notes at the end, newest first: {notes}")
    print(f"  event streams dropped: {dropped}")


if __name__ == "__main__":
    main()
