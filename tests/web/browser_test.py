"""The dashboard in a real browser (headless Chromium through Selenium)
against orvane-host polling the built-in unit through the alarm-demo
scenario: the page loads without console errors, shows the unit's registers,
the high-temperature alarm turns on in the panel, the trend chart gains
points, and a command sent from the form changes set point 26. Without
--http-commands the form is absent and a forged POST gets 403; missed
cycles show with their reason, and the trend reads the stored history.
With a single unit its panel is open from the start. (The screenshot
in docs/dashboard-and-metrics.md is overview_test.py's.)"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402


def cell(driver, selector):
    return driver.find_element(By.CSS_SELECTOR, selector)


class Dashboard(unittest.TestCase):
    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.hosts = []
        self.driver = webtest.start_browser(self.tmp.name)
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.driver.quit)

    def tearDown(self):
        for h in self.hosts:
            self.assertEqual(h.stop(), 0, h.stderr())

    def host(self, *args):
        h = webtest.Host(self.tmp.name, "--interval", "250", *args)
        self.hosts.append(h)
        return h

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_live_panel_alarm_trend_and_command(self):
        host = self.host("--http-commands")
        d = self.driver
        d.get(host.url)
        webtest.wait_for("register 26 shown as 230",
                         lambda: cell(d, '#unit-1 .reg[data-address="26"]').text == "230")
        self.assertEqual(cell(d, '#unit-1 .reg[data-address="2"]').text, "480")
        self.assertEqual(cell(d, "#link").text, "live")

        alarm = '#unit-1 tr.alarm[data-input="60"]'
        webtest.wait_for("the high-temperature alarm on in the panel",
                         lambda: "on" in cell(d, alarm).get_attribute("class").split())
        self.assertEqual(cell(d, alarm + " td.state").text, "ON")
        self.assertIn("高温报警", cell(d, alarm).text)
        self.assertIn("ALARM: 高温报警 high temperature alarm", cell(d, "#unit-1 .alarm-summary").text)
        self.assertNotIn("on", cell(d, '#unit-1 tr.alarm[data-input="59"]').get_attribute("class").split())

        points = ("return Chart.getChart(document.querySelector('#unit-1 canvas'))"
                  ".data.datasets.map(s => s.data.length)")
        first = webtest.wait_for("trend points of registers 1 and 2", lambda: min(d.execute_script(points)))
        webtest.wait_for("the trend to gain points", lambda: min(d.execute_script(points)) > first + 2)
        self.assertEqual(d.execute_script("return Chart.getChart(document.querySelector('#unit-1 canvas'))"
                                          ".data.datasets.map(s => s.label)"), ["register 1", "register 2"])

        # The form offers the codes the host parses, with its examples.
        form = Select(cell(d, '#unit-1 form.command select[name="code"]'))
        self.assertEqual([o.get_attribute("value") for o in form.options], ["100", "102", "106", "110", "310", "320"])
        form.select_by_value("106")
        self.assertEqual(cell(d, '#unit-1 form.command input[name="arg"]').get_attribute("placeholder"), "25")
        cell(d, '#unit-1 form.command input[name="arg"]').send_keys("25")
        cell(d, "#unit-1 form.command button").click()
        webtest.wait_for("register 26 at 250 after the command",
                         lambda: cell(d, '#unit-1 .reg[data-address="26"]').text == "250")
        result = webtest.wait_for("the command's result", lambda: (lambda t: t if t.startswith("command ") else "")(
            cell(d, "#unit-1 .command-result").text))
        self.assertIn("command 106:25: result 0", result)
        self.assertIn("write of register 26 := 250 ok", result)

        self.assertEqual(self.console_errors(), [])

    def test_read_only_with_missed_cycles_and_the_stored_trend(self):
        # Every 9th request unanswered: some cycles are missed.
        host = self.host("--history", os.path.join(self.tmp.name, "h.db"), "--fault", "no-answer:every=9",
                         "--timeout", "50")
        d = self.driver
        d.get(host.url)
        webtest.wait_for("register 26 shown", lambda: cell(d, '#unit-1 .reg[data-address="26"]').text == "230")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "form.command"), [])

        webtest.wait_for("a missed cycle in the panel", lambda: int(cell(d, "#unit-1 .missed").text) > 0)
        self.assertRegex(cell(d, "#unit-1 .last-missed").text,
                         r"^cycle \d+: read of .*: no answer \(timeout 50 ms\)$")

        # The trend over the stored history: the records saved so far.
        webtest.wait_for("records in the history", lambda: host.metric(
            "orvane_unit_cycles_completed_total", data_id=258, slave=1) >= 3)
        Select(cell(d, '#unit-1 select[name="range"]')).select_by_value("3600")
        cell(d, "#unit-1 .trend-form button").click()
        note = webtest.wait_for("the stored trend", lambda: cell(d, "#unit-1 .trend-note").text)
        self.assertRegex(note, r"^\d+ stored records$")
        stored = int(note.split()[0])
        self.assertGreaterEqual(stored, 3)
        lengths = ("return Chart.getChart(document.querySelector('#unit-1 canvas'))"
                   ".data.datasets.map(s => s.data.length)")
        self.assertEqual(d.execute_script(lengths), [stored, stored])

        token = d.execute_script("return document.querySelector('meta[name=\"orvane-token\"]').content")
        self.assertEqual(token, "")
        # The page's own origin, with a guessed token: still refused.
        status, body = host.request("/api/command", "POST", b"unit=1&command=106:25&token=00",
                                    {"Origin": host.url.rstrip("/")})
        self.assertEqual(status, 403, body)
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    unittest.main()
