"""/metrics as a monitoring server reads it: `promtool check metrics` finds
nothing to object to, and a real Prometheus, started here on loopback with
a scrape every second, returns set point 26 of the simulated unit with the
value the unit serves (230 in the alarm-demo scenario)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus(unittest.TestCase):
    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.host = webtest.Host(self.tmp.name, "--interval", "200")
        self.addCleanup(self.stop_host)

    def stop_host(self):
        self.assertEqual(self.host.stop(), 0, self.host.stderr())

    def test_promtool_finds_nothing_to_object_to(self):
        webtest.wait_for("a missed-free first record",
                         lambda: self.host.metric("orvane_unit_cycles_completed_total", data_id=258, slave=1))
        status, text = self.host.request("/metrics")
        self.assertEqual(status, 200)
        for family in ("orvane_unit_register", "orvane_unit_input", "orvane_unit_alarm",
                       "orvane_unit_cycles_completed_total", "orvane_unit_last_cycle_seconds",
                       "orvane_unit_wire_floor_seconds", "orvane_unit_last_record_timestamp_seconds"):
            self.assertIn(f"# TYPE {family} ", text)
        self.assertEqual(self.host.metric("orvane_unit_alarm", data_id=258, slave=1, input=59, key="OrvaneKelvra_0",
                                          name="remote temperature fault", reported="true"), 0)
        check = subprocess.run([shutil.which("promtool") or "/usr/bin/promtool", "check", "metrics"], input=text,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")

    def test_a_real_prometheus_scrapes_set_point_26(self):
        tmp = self.tmp.name
        port = free_port()
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: orvane\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{self.host.port}']\n")
        with open(os.path.join(tmp, "prometheus.log"), "w") as log:
            prom = subprocess.Popen([shutil.which("prometheus") or "/usr/bin/prometheus",
                                     f"--config.file={config}", f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}",
                                     f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                                    stdout=log, stderr=log, stdin=subprocess.DEVNULL)

        def stop():
            prom.send_signal(signal.SIGTERM)
            try:
                prom.wait(timeout=20)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        self.addCleanup(stop)

        def query(q):
            url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
            with urllib.request.urlopen(url, timeout=5) as res:
                answer = json.load(res)
            self.assertEqual(answer["status"], "success", answer)
            return answer["data"]["result"]

        result = webtest.wait_for("Prometheus to hold register 26",
                                  lambda: query('orvane_unit_register{address="26",slave="1"}'), timeout=30,
                                  step=0.25)
        self.assertEqual(len(result), 1, result)
        self.assertEqual(result[0]["metric"]["data_id"], "258")
        self.assertEqual(result[0]["metric"]["job"], "orvane")
        self.assertEqual(result[0]["value"][1], "230")
        up = query('up{job="orvane"}')
        self.assertEqual(up[0]["value"][1], "1")


if __name__ == "__main__":
    unittest.main()
