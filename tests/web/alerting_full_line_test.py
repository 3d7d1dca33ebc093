"""The alerting rules end to end at a full line's shape, with the
prometheus.yml and alertmanager.yml docs/alerting.md gives a site, as
alerting_test.py runs them: 32 paced units at 9600 bit/s on a kelvra-sim's
pty, a round of about 6 s at --interval 100. No alert is even pending for
healthy units over two rounds, nor for an alarm point the driver does not
report; killing the unit delivers the line-down alert once and its
resolution once when it is back; killing the host delivers the host-gone
alert. All on 127.0.0.1, every wait bounded."""

import json
import os
import sys
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring  # noqa: E402
import simline  # noqa: E402
import webtest  # noqa: E402


class AtAFullLine(unittest.TestCase):
    UNITS = 32

    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        tmp = self.tmp.name
        self.receiver = monitoring.Receiver()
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
        self.prom_port = monitoring.monitor(self, tmp, self.host.port, self.receiver)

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
                         lambda: ("OrvaneLineDown", "firing") in self.receiver.told(),
                         timeout=monitoring.DELIVERY_S, step=0.2)
        self.sims.append(self.sim())
        webtest.wait_for("its resolution at the receiver",
                         lambda: ("OrvaneLineDown", "resolved") in self.receiver.told(),
                         timeout=monitoring.DELIVERY_S, step=0.2)
        self.assertEqual(self.receiver.told(), [("OrvaneLineDown", "firing"), ("OrvaneLineDown", "resolved")])

        host.proc.kill()
        host.proc.wait(timeout=20)
        gone = webtest.wait_for("the host-gone alert at the receiver", lambda: [
            a for a in self.receiver.all if a["labels"]["alertname"] == "OrvaneHostGone"],
            timeout=monitoring.DELIVERY_S, step=0.2)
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
