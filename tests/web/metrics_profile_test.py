"""/metrics with the simulated unit's profile, as a monitoring server reads
it: `promtool check metrics` finds nothing to object to, each named value is
a gauge in its base unit with the profile's help, the raw register and input
series are left out (the alarm points stay), and --metrics-raw brings them
back."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

PROFILE = os.path.join(webtest.SOURCE, "desk", "examples", "kelvra-sim-profile.json")


def families(text):
    return {line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")}


class NamedValues(unittest.TestCase):
    def scrape(self, host):
        # The built-in unit's defaults (no scenario): values that hold still.
        webtest.wait_for("the first record", lambda: host.metric("orvane_unit_last_cycle_seconds", data_id=1, slave=1)
                         is not None)
        status, text = host.request("/metrics")
        self.assertEqual(status, 200)
        return text

    def test_named_gauges_pass_promtool_and_replace_the_raw_series(self):
        with webtest.running_host(self, "--profile", PROFILE, "--interval", "200", scenario=None, units=None) as host:
            text = self.scrape(host)
            check = subprocess.run([shutil.which("promtool") or "/usr/bin/promtool", "check", "metrics"], input=text,
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout + check.stderr, "")

            expected = {
                "orvane_return_air_temperature_celsius": 23.5,
                "orvane_return_air_humidity_percent": 48.0,
                "orvane_supply_air_temperature_celsius": 18.0,
                "orvane_temperature_set_point_celsius": 23.0,
                "orvane_high_temperature_limit_celsius": 25.0,
                "orvane_run": 1.0,
                "orvane_high_temperature": 0.0,
            }
            for family, value in expected.items():
                self.assertEqual(host.metric(family, data_id=1, slave=1), value, family)
            self.assertIn("# HELP orvane_return_air_temperature_celsius Return-air temperature\n", text)
            self.assertIn("# TYPE orvane_return_air_temperature_celsius gauge\n", text)

            present = families(text)
            self.assertNotIn("orvane_unit_register", present)
            self.assertNotIn("orvane_unit_input", present)
            self.assertEqual(host.metric("orvane_unit_alarm", data_id=1, slave=1, input=60, key="OrvaneKelvra_1",
                                         name="high temperature alarm", reported="false"), 0)

    def test_raw_series_come_back_when_asked_for(self):
        with webtest.running_host(self, "--profile", PROFILE, "--metrics-raw", "--interval", "200", scenario=None,
                                  units=None) as host:
            self.scrape(host)
            self.assertEqual(host.metric("orvane_unit_register", data_id=1, slave=1, address=1), 235)
            self.assertEqual(host.metric("orvane_return_air_temperature_celsius", data_id=1, slave=1), 23.5)
            self.assertEqual(host.metric("orvane_unit_input", data_id=1, slave=1, address=60), 0)


if __name__ == "__main__":
    unittest.main()
