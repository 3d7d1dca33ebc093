"""The alerting rules end to end, as a site runs them: orvane-host --http on
a kelvra-sim's pty, a real Prometheus and a real Alertmanager run with the
prometheus.yml and alertmanager.yml docs/alerting.md gives a site (only
their addresses put in; Prometheus loading desk/alerting/orvane-rules.yml),
and a webhook receiver here that takes what Alertmanager sends. The
alarm-demo scenario raises input 60 and its alert arrives naming "high
temperature alarm"; the unit is killed and the line-down alert arrives
naming the line. The same at a full line's shape is
alerting_full_line_test.py. All on 127.0.0.1, every wait bounded."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring  # noqa: E402
import simline  # noqa: E402
import webtest  # noqa: E402


class Alerting(unittest.TestCase):
    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        tmp = self.tmp.name
        self.receiver = monitoring.Receiver()
        self.addCleanup(self.receiver.stop)
        self.link = os.path.join(tmp, "ttyKELVRA")
        self.sim = simline.Sim(tmp, "--scenario", webtest.SCENARIO, link=self.link)
        self.addCleanup(self.sim.kill)
        self.host = webtest.Host(tmp, "--rtu", self.link, "--interval", "200", scenario=None)
        self.addCleanup(self.host.stop)

        monitoring.monitor(self, tmp, self.host.port, self.receiver)

    def test_an_alarm_point_and_a_lost_line_reach_the_receiver_in_words(self):
        alarms = webtest.wait_for("the high temperature alert at the receiver",
                                  lambda: self.receiver.firing("OrvaneAlarmPointOn"),
                                  timeout=monitoring.DELIVERY_S, step=0.2)
        self.assertEqual([a["labels"]["name"] for a in alarms], ["high temperature alarm"], alarms)
        labels = alarms[0]["labels"]
        self.assertEqual((labels["slave"], labels["data_id"], labels["input"]), ("1", "258", "60"), labels)
        self.assertEqual(alarms[0]["annotations"]["summary"], "unit 1 (data id 258): high temperature alarm")
        self.assertEqual(self.receiver.firing("OrvaneLineDown"), [])

        self.sim.kill()
        down = webtest.wait_for("the line-down alert at the receiver",
                                lambda: self.receiver.firing("OrvaneLineDown"),
                                timeout=monitoring.DELIVERY_S, step=0.2)
        self.assertEqual([a["labels"]["line"] for a in down], [self.link], down)
        self.assertEqual(down[0]["annotations"]["summary"], f"line {self.link} lost")


if __name__ == "__main__":
    unittest.main()
