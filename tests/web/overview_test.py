"""The dashboard's overview in a real browser (headless Chromium through
Selenium), as an operator reads it:

- a line lost and found: kelvra-sim on a pty behind a link, killed while the
  page is open; the banner names the line, when and why in the host's words,
  every row says "line lost", a page loaded meanwhile shows the banner at
  once, and when the unit is back the banner goes and the note says after
  how many cycles; the page's counts are /api/units' throughout;
- rows of units not yet polled, since the start or since the line came
  back, say "waiting"; the host's notes stand above the overview, newest
  first;
- a page that finds every event stream taken says it is waiting, and goes
  live by itself once one frees;
- 32 units over TCP with the simulated unit's profile, one with its
  high-temperature alarm on: that row names the alarm, comes first and is
  drawn in colour, each row has the profile's overview values in columns
  with their units, no panel is built (nor its trend fetched) until a row is
  opened; the panel shows every named value and its trend plots one in its
  unit, or registers when asked; the console stays clean.

ORVANE_SCREENSHOT=PATH keeps a screenshot of the 32-unit overview there
(docs/dashboard.png, which docs/dashboard-and-metrics.md shows)."""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simline  # noqa: E402
import webtest  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

STREAMS = 8  # what the host serves at once (desk/http_transport.h)
PROFILE = os.path.join(webtest.SOURCE, "desk", "examples", "kelvra-sim-profile.json")


def rows(d):
    """The overview's rows in the page's order: (slave, state, alarms, completed, missed, classes)."""
    return d.execute_script("""
        return [...document.querySelectorAll('#overview tbody tr.unit-row')].map(r => [
          Number(r.dataset.slave), r.querySelector('.state').textContent,
          r.querySelector('.alarms-on').textContent, Number(r.querySelector('.completed').textContent),
          Number(r.querySelector('.missed').textContent), r.className.split(' ')]);""")


def value_cells(d):
    """Each row's value cells' texts, by slave."""
    return {int(k): v for k, v in d.execute_script("""return Object.fromEntries(
        [...document.querySelectorAll('#overview tbody tr.unit-row')].map(r => [r.dataset.slave,
          [...r.querySelectorAll('td.value')].map(c => c.textContent)]));""").items()}


def banner(d):
    """The banner's text, or None while it is hidden."""
    return d.execute_script("const b = document.getElementById('banner'); return b.hidden ? null : b.textContent;")


def link(d):
    return d.find_element(By.ID, "link").text


class HeldStream:
    """An event stream taken by a client that keeps reading, as another open
    page would: one that stopped reading would be dropped as stalled and its
    slot freed before the page under test arrived."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.socket.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.status = self.socket.recv(4096).split(b"\r\n", 1)[0]
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                if not self.socket.recv(65536):
                    return
            except OSError:  # timed out or shut down
                return

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:  # the host closed it first
            pass
        self.reader.join(timeout=10)
        self.socket.close()


class Overview(unittest.TestCase):
    def setUp(self):
        self.tmp = webtest.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.driver = webtest.start_browser(self.tmp.name)
        self.addCleanup(self.driver.quit)

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def counts_agree(self, host):
        """The page's (completed, missed) per unit against /api/units at one
        moment: a reading of the page on each side of the API's, equal;
        tried a bounded number of times."""
        last = None
        for _ in range(100):
            before = {r[0]: (r[3], r[4]) for r in rows(self.driver)}
            api = {s: (u["completed"], u["missed"]) for s, u in simline.api_units(host).items()}
            after = {r[0]: (r[3], r[4]) for r in rows(self.driver)}
            last = (before, api)
            if before == after == api:
                return api
        self.fail(f"the page's counts never matched /api/units: page {last[0]}, /api/units {last[1]}")

    def test_line_banner_while_the_unit_is_gone(self):
        tmp = self.tmp.name
        where = os.path.join(tmp, "ttyKELVRA")
        sims = [simline.Sim(tmp, "--slave", "1", "--slave", "2", link=where)]
        self.addCleanup(lambda: [s.kill() for s in sims])
        host = webtest.Host(tmp, "--rtu", where, "--slave", "1", "--slave", "2", "--interval", "300",
                            scenario=None, units=None)
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0, host.stderr()))
        d = self.driver
        d.get(host.url)
        webtest.wait_for("both rows live", lambda: [r[1] for r in rows(d)] == ["live", "live"])
        self.assertIsNone(banner(d))
        self.assertEqual(link(d), "live")

        sims[0].kill()
        text = webtest.wait_for("the line banner", lambda: banner(d), timeout=20)
        self.assertRegex(text, r"^line " + re.escape(where) +
                         r" lost since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: .+; reopening every 1 s$")
        webtest.wait_for("every row line lost", lambda: [r[1] for r in rows(d)] == ["line lost"] * 2)
        self.assertTrue(all({"state-line-lost", "stale"} <= set(r[5]) for r in rows(d)), rows(d))
        webtest.wait_for("lost rounds counted as missed", lambda: all(r[4] >= 2 for r in rows(d)), timeout=20)
        during = self.counts_agree(host)
        state = json.loads(host.request("/api/units")[1])
        self.assertEqual(state["interval_ms"], 300)
        lost = state["line"]
        self.assertEqual((lost["line"], lost["state"], lost["retry_ms"]), (where, "lost", 1000), lost)
        self.assertRegex(lost["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        self.assertEqual(lost["text"], f"line {where} lost: {lost['reason']}; reopening every 1 s")
        self.assertIn({"note": "line", "text": lost["text"], "line": where, "state": "lost", "since": lost["since"],
                       "reason": lost["reason"], "retry_ms": 1000, "tcp": False}, state["notes"])
        self.assertEqual({u["last_missed"]["reason"] for u in simline.api_units(host).values()}, {"line lost"})

        # A page loaded while the line is gone says so before any event.
        second = webtest.start_browser(os.path.join(tmp, "second"))
        try:
            second.get(host.url)
            self.assertEqual(webtest.wait_for("the banner on a page loaded late", lambda: banner(second)), text)
            self.assertEqual([r[1] for r in rows(second)], ["line lost"] * 2)
        finally:
            second.quit()

        sims.append(simline.Sim(tmp, "--slave", "1", "--slave", "2", link=where))
        webtest.wait_for("the banner gone", lambda: banner(d) is None, timeout=20)
        note = d.find_element(By.CSS_SELECTOR, "#notes li").text
        self.assertRegex(note, r"^line " + re.escape(where) + r" back after \d+ cycles?$")
        webtest.wait_for("both rows live again", lambda: [r[1] for r in rows(d)] == ["live", "live"], timeout=20)
        after = self.counts_agree(host)
        up = json.loads(host.request("/api/units")[1])["line"]
        self.assertEqual(up, {"line": where, "state": "up"})
        for s in (1, 2):
            self.assertGreaterEqual(after[s][1], during[s][1])
        self.assertEqual(self.console_errors(), [])

    def test_rows_wait_for_their_turn_and_the_notes_stand_at_the_top(self):
        # Slave 1 is not on the line: each round begins with its 4 s
        # time-out and the line's silence after it, so slave 2 waits for its
        # turn for seconds at the start and again once the line is back.
        # Meanwhile its row says it waits, not that it missed or went stale.
        tmp = self.tmp.name
        where = os.path.join(tmp, "ttyKELVRA")
        sims = [simline.Sim(tmp, "--slave", "2", link=where)]
        self.addCleanup(lambda: [s.kill() for s in sims])
        d = self.driver
        host = webtest.Host(tmp, "--rtu", where, "--slave", "1", "--slave", "2", "--interval", "1000",
                            "--timeout", "4000", scenario=None, units=None)
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0, host.stderr()))
        d.get(host.url)
        first = webtest.wait_for("the rows drawn", lambda: (lambda r: r if len(r) == 2 and all(r.values()) else None)(
            dict((r[0], r[1]) for r in rows(d))))
        self.assertEqual(first[2], "waiting", first)
        self.assertIn(first[1], ("waiting", "missed"), first)
        webtest.wait_for("slave 2 live, slave 1 missed",
                         lambda: dict((r[0], r[1]) for r in rows(d)) == {1: "missed", 2: "live"}, timeout=30)

        sims[0].kill()
        webtest.wait_for("the line banner", lambda: banner(d), timeout=20)
        sims.append(simline.Sim(tmp, "--slave", "2", link=where))
        webtest.wait_for("the banner gone", lambda: banner(d) is None, timeout=20)
        back = dict((r[0], r[1]) for r in rows(d))
        self.assertEqual(back[2], "waiting", back)
        webtest.wait_for("slave 2 live again", lambda: dict((r[0], r[1]) for r in rows(d))[2] == "live", timeout=30)

        # The notes sit between the banner and the overview, newest first.
        notes = [li.text for li in d.find_elements(By.CSS_SELECTOR, "#notes li")]
        self.assertEqual(len(notes), 2, notes)
        self.assertRegex(notes[0], r"^line " + re.escape(where) + r" back after \d+ cycles?$")
        self.assertRegex(notes[1], r"^line " + re.escape(where) + r" lost: .+; reopening every 1 s$")
        top = d.execute_script("""
            const y = (id) => document.getElementById(id).getBoundingClientRect().top;
            return [y('banner'), y('notes'), y('overview')];""")
        self.assertLess(top[1], top[2], top)
        # Chromium's stream is at times taken for stalled in the seconds
        # without events after the line's return, and reopened by the page
        # (a drop, not what this test holds); nothing else may be logged.
        self.assertEqual([e for e in self.console_errors() if "/events" not in e["message"]], [])

    def test_a_page_waits_for_a_free_event_stream(self):
        host = webtest.Host(self.tmp.name, "--interval", "250")
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0, host.stderr()))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(STREAMS + 1):
            held.append(HeldStream(host.port))
        # The ninth was refused: every stream is taken.
        self.assertEqual([s.status for s in held],
                         [b"HTTP/1.1 200 OK"] * STREAMS + [b"HTTP/1.1 503 Service Unavailable"])
        held.pop().close()

        d = self.driver
        d.get(host.url)
        waiting = webtest.wait_for("the page waiting for a stream", lambda: (lambda t: t if t.startswith(
            "waiting for a free event stream, retrying in ") else None)(link(d)))
        self.assertRegex(waiting, r"^waiting for a free event stream, retrying in \d+ s$")
        # Its rows are there from /api/units meanwhile.
        self.assertEqual([r[0] for r in rows(d)], [1])

        held.pop().close()
        webtest.wait_for("the page live by itself", lambda: link(d) == "live", timeout=30)
        webtest.wait_for("records coming again", lambda: rows(d)[0][3] > 0)
        self.counts_agree(host)
        # The refused streams are network errors in the log, and nothing else.
        errors = [e for e in self.console_errors() if "/events" not in e["message"]]
        self.assertEqual(errors, [])

    def test_thirty_two_units_one_in_alarm(self):
        tmp = self.tmp.name
        alarmed = 17
        scenario = os.path.join(tmp, "units.json")
        with open(scenario, "w") as f:
            json.dump({"units": [{"slave": s, **({"inputs": {"60": 1}, "registers": {"1": 262}} if s == alarmed else {})}
                                 for s in range(1, 33)]}, f)
        err_path = os.path.join(tmp, "sim.out")
        with open(err_path, "w") as err:
            sim = subprocess.Popen([simline.sim_binary(), "--tcp", "127.0.0.1:0", "--scenario", scenario],
                                   stdout=err, stderr=err, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (sim.terminate(), sim.wait(timeout=20)))
        def address():
            with open(err_path) as f:
                return re.search(r"on (127\.0\.0\.1:\d+)$", f.read(), re.M)
        address = webtest.wait_for("kelvra-sim's address", address).group(1)
        host = webtest.Host(tmp, "--tcp", address, *[a for s in range(1, 33) for a in ("--slave", str(s))],
                            "--interval", "250", "--profile", PROFILE, scenario=None, units=None)
        self.addCleanup(lambda: self.assertEqual(host.stop(), 0, host.stderr()))
        d = self.driver
        d.get(host.url)
        webtest.wait_for("32 rows live", lambda: [r[1] for r in rows(d)] == ["live"] * 32)
        first = rows(d)[0]
        self.assertEqual(first[0], alarmed, "the unit in alarm comes first")
        self.assertEqual(first[2], "高温报警 high temperature alarm")
        self.assertIn("alarm", first[5])
        self.assertEqual([r[0] for r in rows(d)[1:]], [s for s in range(1, 33) if s != alarmed])
        self.assertEqual([r[2] for r in rows(d)[1:]], [""] * 31)

        # A column for each of the profile's overview values, its unit in
        # the head; the unit in alarm in colour where the others are not.
        heads = d.execute_script("return [...document.querySelectorAll('#overview thead th.value')]"
                                 ".map(th => th.textContent)")
        self.assertEqual(heads, ["return_air_temperature (°C)", "return_air_humidity (%)", "run",
                                 "temperature_set_point (°C)"])
        values = value_cells(d)
        self.assertEqual(values[alarmed], ["26.2", "48.0", "1", "23.0"])
        self.assertEqual({s: v for s, v in values.items() if s != alarmed}, {
            s: ["23.5", "48.0", "1", "23.0"] for s in range(1, 33) if s != alarmed})
        colours = d.execute_script("""return [...document.querySelectorAll('#overview tbody tr')].map(r =>
            getComputedStyle(r.querySelector('td.state')).backgroundColor)""")
        self.assertEqual(len(set(colours[1:])), 1, colours)
        self.assertNotEqual(colours[0], colours[1])

        trends = "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/trend')).length"
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "section.unit"), [])
        self.assertEqual(d.execute_script(trends), 0)
        shot = os.environ.get("ORVANE_SCREENSHOT")
        if shot:
            d.find_element(By.ID, "overview").screenshot(shot)

        # A panel from its row, with its registers and trend; closed, gone.
        # Its trend's answer held back a second: records come before it,
        # and must wait for the chart's datasets rather than fail on them.
        d.execute_script("""const fetchNow = window.fetch;
            window.fetch = (url, init) => String(url).includes('api/trend')
              ? new Promise((done) => setTimeout(done, 1000)).then(() => fetchNow(url, init))
              : fetchNow(url, init);""")
        d.find_element(By.CSS_SELECTOR, f"#row-{alarmed} button.open").click()
        webtest.wait_for("the panel's alarm point on", lambda: "on" in d.find_element(
            By.CSS_SELECTOR, f'#unit-{alarmed} tr.alarm[data-input="60"]').get_attribute("class").split())
        points = (f"const c = Chart.getChart(document.querySelector('#unit-{alarmed} canvas'));"
                  "return c.data.datasets.length ? c.data.datasets[0].data.length : 0")
        start = webtest.wait_for("trend points", lambda: d.execute_script(points))
        webtest.wait_for("the trend to gain points", lambda: d.execute_script(points) > start + 1)
        self.assertEqual(d.execute_script(trends), 1)

        # Every named value in the panel, and the trend of one in its unit
        # by default; registers again when asked.
        named = d.execute_script(f"""return [...document.querySelectorAll('#unit-{alarmed} .values tr')].map(tr =>
            [...tr.children].slice(0, 3).map(c => c.textContent))""")
        self.assertEqual(len(named), 8)
        self.assertIn(["return_air_temperature", "26.2", "°C"], named)
        self.assertIn(["high_temperature", "on", ""], named)
        chart = f"Chart.getChart(document.querySelector('#unit-{alarmed} canvas'))"
        series = (f"const c = {chart}; return c.data.datasets.map(s => [s.label, s.data.length ? "
                  "s.data[s.data.length - 1].y : null]).concat([[c.options.scales.y.title.text]])")
        self.assertEqual(d.execute_script(series), [["return_air_temperature (°C)", 26.2], ["°C"]])
        d.execute_script(f"""const f = document.querySelector('#unit-{alarmed} .trend-form');
            f.elements.what.value = ''; f.elements.what.dispatchEvent(new Event('change'));
            f.elements.registers.value = '1,26'; f.requestSubmit();""")
        webtest.wait_for("the registers' trend", lambda: d.execute_script(series)[:2] == [
            ["register 1", 262], ["register 26", 230]])
        d.find_element(By.CSS_SELECTOR, f"#row-{alarmed} button.open").click()
        webtest.wait_for("the panel closed", lambda: d.find_elements(By.CSS_SELECTOR, "section.unit") == [])
        self.assertEqual(d.execute_script("return Chart.instances ? Object.keys(Chart.instances).length : 0"), 0)
        self.counts_agree(host)
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    unittest.main()
