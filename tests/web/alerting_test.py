"""The alerting rules end to end, as a site runs them: orvane-host --http on
a kelvra-sim's pty, a real Prometheus loading desk/alerting/orvane-rules.yml
(a scrape and an evaluation every second), a real Alertmanager, and a
webhook receiver here that takes what Alertmanager sends. The alarm-demo
scenario raises input 60 and its alert arrives naming "high temperature
alarm"; the unit is killed and the line-down alert arrives naming the line.

At a full line's shape (32 paced units at 9600 bit/s, a round of about 6 s
at --interval 100): no alert is even pending for healthy units over two
rounds, nor for an alarm point the driver does not report; killing the unit
delivers the line-down alert once and its resolution once when it is back;
killing the host delivers the host-gone alert. All on 127.0.0.1, every wait
bounded."""

import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simline  # noqa: E402
import webtest  # noqa: E402

RULES = os.path.join(webtest.SOURCE, "desk", "alerting", "orvane-rules.yml")


class Receiver(http.server.ThreadingHTTPServer):
    """Alertmanager's webhook: every alert of every notification, in order."""

    def __init__(self):
        self.alerts = []
        self.all = []  # firing and resolved
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with receiver.lock:
                    receiver.alerts.extend(a for a in body["alerts"] if a["status"] == "firing")
                    receiver.all.extend(body["alerts"])
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def firing(self, alertname):
        with self.lock:
            return [a for a in self.alerts if a["labels"]["alertname"] == alertname]

    def told(self):
        """(alertname, status) of every alert delivered, in order."""
        with self.lock:
            return [(a["labels"]["alertname"], a["status"]) for a in self.all]

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(timeout=10)


def start(tmp, name, argv):
    log = open(os.path.join(tmp, name + ".log"), "w")
    proc = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)

    def stop():
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()
    return proc, stop


def ready(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=5) as res:
        return res.status == 200


def monitor(test, tmp, host_port, receiver, send_resolved):
    """Alertmanager to the receiver and Prometheus with the rules, scraping
    the host every second; both stopped at the test's end. Prometheus's
    port."""
    am_port, prom_port = simline.free_port(), simline.free_port()
    am_config = os.path.join(tmp, "alertmanager.yml")
    with open(am_config, "w") as f:
        f.write("route:\n  receiver: test\n  group_by: [alertname, slave, line]\n"
                "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
                "receivers:\n  - name: test\n    webhook_configs:\n"
                f"      - url: http://127.0.0.1:{receiver.server_address[1]}/\n"
                f"        send_resolved: {str(send_resolved).lower()}\n")
    am, stop_am = start(tmp, "alertmanager", [
        shutil.which("prometheus-alertmanager") or "/usr/bin/prometheus-alertmanager",
        f"--config.file={am_config}", f"--storage.path={os.path.join(tmp, 'alertmanager')}",
        f"--web.listen-address=127.0.0.1:{am_port}", "--cluster.listen-address=", "--log.level=warn"])
    test.addCleanup(stop_am)
    prom_config = os.path.join(tmp, "prometheus.yml")
    with open(prom_config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                f"rule_files: ['{RULES}']\n"
                "alerting:\n  alertmanagers:\n"
                f"    - static_configs:\n        - targets: ['127.0.0.1:{am_port}']\n"
                "scrape_configs:\n  - job_name: orvane\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{host_port}']\n")
    prom, stop_prom = start(tmp, "prometheus", [
        shutil.which("prometheus") or "/usr/bin/prometheus", f"--config.file={prom_config}",
        f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}", f"--web.listen-address=127.0.0.1:{prom_port}",
        "--log.level=warn"])
    test.addCleanup(stop_prom)
    for proc, port, name in ((am, am_port, "alertmanager"), (prom, prom_port, "prometheus")):
        def up():
            if proc.poll() is not None:
                with open(os.path.join(tmp, name + ".log")) as log:
                    raise AssertionError(f"{name} exited with {proc.returncode}: {log.read()}")
            return ready(port)
        webtest.wait_for(f"{name} ready", up, timeout=30, step=0.2)
    return prom_port


class Alerting(unittest.TestCase):
    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        tmp = self.tmp.name
        self.receiver = Receiver()
        self.addCleanup(self.receiver.stop)
        self.link = os.path.join(tmp, "ttyKELVRA")
        self.sim = simline.Sim(tmp, "--scenario", webtest.SCENARIO, link=self.link)
        self.addCleanup(self.sim.kill)
        self.host = webtest.Host(tmp, "--rtu", self.link, "--interval", "200", scenario=None)
        self.addCleanup(self.host.stop)

        monitor(self, tmp, self.host.port, self.receiver, send_resolved=False)

    def test_an_alarm_point_and_a_lost_line_reach_the_receiver_in_words(self):
        alarms = webtest.wait_for("the high temperature alert at the receiver",
                                  lambda: self.receiver.firing("OrvaneAlarmPointOn"), timeout=60, step=0.2)
        self.assertEqual([a["labels"]["name"] for a in alarms], ["high temperature alarm"], alarms)
        labels = alarms[0]["labels"]
        self.assertEqual((labels["slave"], labels["data_id"], labels["input"]), ("1", "258", "60"), labels)
        self.assertEqual(alarms[0]["annotations"]["summary"], "unit 1 (data id 258): high temperature alarm")
        self.assertEqual(self.receiver.firing("OrvaneLineDown"), [])

        self.sim.kill()
        down = webtest.wait_for("the line-down alert at the receiver",
                                lambda: self.receiver.firing("OrvaneLineDown"), timeout=60, step=0.2)
        self.assertEqual([a["labels"]["line"] for a in down], [self.link], down)
        self.assertEqual(down[0]["annotations"]["summary"], f"line {self.link} lost")


class AtAFullLine(unittest.TestCase):
    UNITS = 32

    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        tmp = self.tmp.name
        self.receiver = Receiver()
        self.addCleanup(self.receiver.stop)
        # Unit 5's point 60 is on; with the default configuration the driver
        # does not report that point, so it is only an input.
        self.scenario = os.path.join(tmp, "units.json")
        with open(self.scenario, "w") as f:
            json.dump({"units": [{"slave": s, **({"inputs": {"60": 1}} if s == 5 else {})}
                                 for s in range(1, self.UNITS + 1)]}, f)
        self.link = os.path.join(tmp, "ttyKELVRA")
        self.sims = [self.sim()]
        self.addCleanup(lambda: [s.kill() for s in self.sims])
        slaves = [a for s in range(1, self.UNITS + 1) for a in ("--slave", str(s))]
        self.host = webtest.Host(tmp, "--rtu", self.link, *slaves, "--interval", "100", scenario=None, units=None)
        self.addCleanup(self.host.stop)
        self.prom_port = monitor(self, tmp, self.host.port, self.receiver, send_resolved=True)

    def sim(self):
        return simline.Sim(self.tmp.name, "--scenario", self.scenario, "--pace", link=self.link)

    def ever_alerting(self):
        """Every alert Prometheus has had pending or firing in the last 5 minutes."""
        url = f"http://127.0.0.1:{self.prom_port}/api/v1/query?" + urllib.parse.urlencode(
            {"query": "count by (alertname, slave) (count_over_time(ALERTS[5m]))"})
        with urllib.request.urlopen(url, timeout=5) as res:
            return [r["metric"] for r in json.load(res)["data"]["result"]]

    def test_healthy_units_page_nobody_and_a_lost_line_or_host_pages_once(self):
        host, last = self.host, str(self.UNITS)
        webtest.wait_for("two rounds of every unit", lambda: (host.metric(
            "orvane_unit_cycles_completed_total", data_id=last, slave=last) or 0) >= 2, timeout=40, step=0.2)
        round_s = host.metric("orvane_poll_round_seconds")
        self.assertGreater(round_s, 20 * 0.1, "a round many times the interval")
        webtest.wait_for("Prometheus holding a scrape of the second round", lambda: self.query_up() == 1)
        self.assertEqual(self.ever_alerting(), [])
        self.assertEqual(self.receiver.told(), [])

        self.sims[-1].kill()
        webtest.wait_for("the line-down alert at the receiver",
                         lambda: ("OrvaneLineDown", "firing") in self.receiver.told(), timeout=40, step=0.2)
        self.sims.append(self.sim())
        webtest.wait_for("its resolution at the receiver",
                         lambda: ("OrvaneLineDown", "resolved") in self.receiver.told(), timeout=40, step=0.2)
        self.assertEqual(self.receiver.told(), [("OrvaneLineDown", "firing"), ("OrvaneLineDown", "resolved")])

        host.proc.kill()
        host.proc.wait(timeout=20)
        gone = webtest.wait_for("the host-gone alert at the receiver", lambda: [
            a for a in self.receiver.all if a["labels"]["alertname"] == "OrvaneHostGone"], timeout=40, step=0.2)
        self.assertEqual(gone[0]["labels"]["instance"], f"127.0.0.1:{host.port}")
        self.assertEqual(self.receiver.told(), [("OrvaneLineDown", "firing"), ("OrvaneLineDown", "resolved"),
                                                ("OrvaneHostGone", "firing")])

    def query_up(self):
        url = f"http://127.0.0.1:{self.prom_port}/api/v1/query?" + urllib.parse.urlencode(
            {"query": f'max_over_time(orvane_unit_cycles_completed_total{{slave="{self.UNITS}"}}[1m]) >= 2'})
        with urllib.request.urlopen(url, timeout=5) as res:
            return len(json.load(res)["data"]["result"])


if __name__ == "__main__":
    unittest.main()
