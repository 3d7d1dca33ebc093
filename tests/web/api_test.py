"""The dashboard's HTTP side without a browser: who may send a command
(POST only, with the run's token, from the server's own Host and Origin),
/api/history against a real SQLite history with its answers bounded and its
parameters checked, and the --http options' usage errors."""

import os
import socket
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.host = webtest.Host(cls.tmp.name, "--interval", "100", "--http-commands")
        cls.token = cls.host.token()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def post(self, fields, headers):
        return self.host.request("/api/command", "POST", urllib.parse.urlencode(fields).encode(), headers)

    def test_who_may_send(self):
        own = f"127.0.0.1:{self.host.port}"
        good = {"unit": "1", "command": "110:27", "token": self.token}
        cases = [
            # name, fields, headers, status, answer
            ("no Origin", good, {}, 403, "Origin"),
            ("another site's Origin", good, {"Origin": "http://example.com"}, 403, "Origin"),
            ("https Origin", good, {"Origin": f"https://{own}"}, 403, "Origin"),
            ("another Host", good, {"Origin": f"http://{own}", "Host": "example.com"}, 403, "Host"),
            ("no token", {"unit": "1", "command": "110:27"}, {"Origin": f"http://{own}"}, 403, "token"),
            ("wrong token", dict(good, token="0" * 32), {"Origin": f"http://{own}"}, 403, "token"),
            ("token one short", dict(good, token=self.token[:-1]), {"Origin": f"http://{own}"}, 403, "token"),
            ("unknown unit", dict(good, unit="7"), {"Origin": f"http://{own}"}, 400, "unit"),
            ("bad argument", dict(good, command="106"), {"Origin": f"http://{own}"}, 400, "needs a number"),
            ("not a code", dict(good, command="x"), {"Origin": f"http://{own}"}, 400, "must be a number"),
            ("the page's own", good, {"Origin": f"http://{own}"}, 202, '"queued":"110:27"'),
            ("by name localhost", good, {"Origin": f"http://localhost:{self.host.port}",
                                         "Host": f"localhost:{self.host.port}"}, 202, "queued"),
        ]
        for name, fields, headers, status, answer in cases:
            with self.subTest(name):
                got, body = self.post(fields, headers)
                self.assertEqual(got, status, body)
                self.assertIn(answer, body)
                self.assertEqual(body.count("\n"), 1 if status != 202 else 0, body)

    def test_get_is_refused(self):
        status, body = self.host.request(f"/api/command?unit=1&command=106:25&token={self.token}")
        self.assertEqual(status, 403, body)

    def test_command_reaches_the_unit(self):
        status, body = self.post({"unit": "1", "command": "106:24", "token": self.token},
                                 {"Origin": f"http://127.0.0.1:{self.host.port}"})
        self.assertEqual(status, 202, body)
        webtest.wait_for("register 26 at 240 on /metrics",
                         lambda: self.host.metric("orvane_unit_register", address=26, data_id=258, slave=1) == 240)


class TwoUnits(unittest.TestCase):
    """Two units on the line: a command goes to the unit it names and to no
    other, and each unit's trend keeps its last --http-points records."""

    def test_command_goes_to_its_unit_and_the_trend_is_bounded(self):
        import json
        units = os.path.join(webtest.SOURCE, "desk", "examples", "two-units.json")
        with webtest.temp_dir() as tmp:
            host = webtest.Host(tmp, "--interval", "20", "--http-commands", "--http-points", "10", units=units)
            try:
                token = host.token()
                status, body = host.request(
                    "/api/command", "POST",
                    urllib.parse.urlencode({"unit": "2", "command": "106:26", "token": token}).encode(),
                    {"Origin": f"http://127.0.0.1:{host.port}"})
                self.assertEqual(status, 202, body)
                webtest.wait_for("register 26 of unit 2 at 260", lambda: host.metric(
                    "orvane_unit_register", address=26, data_id=259, slave=2) == 260)
                webtest.wait_for("more records than the trend keeps", lambda: host.metric(
                    "orvane_unit_cycles_completed_total", data_id=258, slave=1) > 25)
                self.assertEqual(host.metric("orvane_unit_register", address=26, data_id=258, slave=1), 230)
                trend = json.loads(host.request("/api/trend?unit=2&registers=26,1")[1])
                units_now = json.loads(host.request("/api/units")[1])
            finally:
                self.assertEqual(host.stop(), 0, host.stderr())
        self.assertEqual(trend["registers"], [26, 1])
        self.assertEqual(len(trend["points"]), 10)
        self.assertEqual([p[0] for p in trend["points"]], sorted(p[0] for p in trend["points"]))
        self.assertEqual(trend["points"][-1][1], 260)
        self.assertEqual([u["unit"] for u in units_now["units"]], [1, 2])
        self.assertEqual([u["data_id"] for u in units_now["units"]], [258, 259])
        self.assertEqual(units_now["units"][1]["record"]["registers"]["26"], 260)


    def test_the_trend_memory_is_shared_over_the_units(self):
        import json
        units = os.path.join(webtest.SOURCE, "desk", "examples", "two-units.json")
        point = 82  # bytes: a packed stamp and the record's 37 registers
        cases = [
            # name, options, points a unit keeps
            ("the per-unit cap within the budget", ["--http-points", "100"], 100),
            ("the budget below the cap", ["--http-points", "1000000", "--http-trend-memory", "1"],
             (1 << 20) // (2 * point)),
        ]
        for name, options, points in cases:
            with self.subTest(name), webtest.temp_dir() as tmp:
                host = webtest.Host(tmp, "--interval", "60000", *options, units=units)
                try:
                    got = json.loads(host.request("/api/units")[1])["trend_points"]
                    # Kept as records come: one round so far, one point.
                    trend = json.loads(host.request("/api/trend?unit=2")[1])["points"]
                finally:
                    self.assertEqual(host.stop(), 0, host.stderr())
                self.assertEqual(got, points)
                self.assertLessEqual(len(trend), 1)


class History(unittest.TestCase):
    """A first run fills a history with more records than one answer holds;
    a second run serves it."""

    cycles = 2100

    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.db = os.path.join(cls.tmp.name, "h.db")
        subprocess.run([webtest.host_binary(), "--config", webtest.UNITS, "--scenario", webtest.SCENARIO,
                        "--interval", "0", "--cycles", str(cls.cycles), "--history", cls.db],
                       stdout=subprocess.DEVNULL, check=True, timeout=60)
        cls.host = webtest.Host(cls.tmp.name, "--interval", "60000", "--history", cls.db)

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def get(self, query):
        status, body = self.host.request("/api/history?" + query)
        return status, body

    def test_rows_come_thinned_to_the_bound(self):
        import json
        status, body = self.get("data_id=258&registers=1,26")
        self.assertEqual(status, 200, body)
        a = json.loads(body)
        self.assertEqual(a["registers"], [1, 26])
        self.assertGreaterEqual(a["matched"], self.cycles)
        self.assertEqual(a["step"], 2)
        self.assertEqual((a["thinned"], a["point"]), ("by_rows", "sample"))
        self.assertLessEqual(len(a["points"]), 2000)
        self.assertEqual(len(a["points"]), (a["matched"] + 1) // 2)
        for time, r1, r26 in a["points"]:
            self.assertRegex(time, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
            self.assertEqual(r26, 230)
            self.assertGreaterEqual(r1, 235)
        self.assertEqual([p[0] for p in a["points"]], sorted(p[0] for p in a["points"]))

    def test_bounds_select_rows(self):
        import json
        first = json.loads(self.get("data_id=258")[1])["points"][0][0]
        cases = [
            ("another unit", "data_id=259", 0),
            ("all of it by last", "data_id=258&last=86400", None),
            ("to before the run", "data_id=258&to=2000-01-01", 0),
            ("from after the run", "data_id=258&from=2999-01-01T00:00:00", 0),
            ("from the first second", f"data_id=258&from={first}", None),
        ]
        for name, query, matched in cases:
            with self.subTest(name):
                status, body = self.get(query)
                self.assertEqual(status, 200, body)
                got = json.loads(body)["matched"]
                if matched is None:
                    self.assertGreaterEqual(got, self.cycles)
                else:
                    self.assertEqual(got, matched)

    def test_bad_parameters_are_400_with_one_line(self):
        cases = [
            ("no data id", "registers=1", "data_id"),
            ("data id not a number", "data_id=abc", "data_id"),
            ("data id too large", "data_id=4294967296", "data_id"),
            ("from not a time", "data_id=258&from=yesterday", "from"),
            ("to not a time", "data_id=258&to=12:00", "to"),
            ("last not a number", "data_id=258&last=-5", "last"),
            ("last too long", "data_id=258&last=999999999", "last"),
            ("last and from", "data_id=258&last=60&from=2026-01-01", "last, from"),
            ("register not held", "data_id=258&registers=35", "registers"),
            ("empty register", "data_id=258&registers=1,,2", "registers"),
            ("too many registers", "data_id=258&registers=" + ",".join(["1"] * 17), "registers"),
            ("values of a unit without a profile", "data_id=258&values=return_air_temperature", "values"),
        ]
        for name, query, reason in cases:
            with self.subTest(name):
                status, body = self.get(query)
                self.assertEqual(status, 400, body)
                self.assertTrue(body.startswith(reason), body)
                self.assertEqual(body.count("\n"), 1, body)

    def test_trend_of_the_run(self):
        import json
        status, body = self.host.request("/api/trend?unit=1&registers=26")
        self.assertEqual(status, 200, body)
        self.assertEqual([p[1] for p in json.loads(body)["points"]][-1:], [230])
        self.assertEqual(self.host.request("/api/trend?unit=9")[0], 404)
        self.assertEqual(self.host.request("/api/trend?unit=1&registers=99")[0], 400)

    def test_an_id_with_leading_zeros_comes_back_as_its_number(self):
        import json
        cases = [
            ("a data id", "/api/history?data_id=000258&registers=1", "data_id", 258),
            ("a slave id", "/api/trend?unit=001&registers=1", "unit", 1),
        ]
        for name, path, key, number in cases:
            with self.subTest(name):
                status, body = self.host.request(path)
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)[key], number, body[:80])


class NamedValues(unittest.TestCase):
    """A run with the simulated unit's profile: the trend and the history
    answer its named values in their units; what cannot be plotted is
    refused in one line."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        db = os.path.join(cls.tmp.name, "h.db")
        profile = os.path.join(webtest.SOURCE, "desk", "examples", "kelvra-sim-profile.json")
        subprocess.run([webtest.host_binary(), "--config", webtest.UNITS, "--scenario", webtest.SCENARIO,
                        "--interval", "0", "--cycles", "20", "--history", db, "--profile", profile],
                       stdout=subprocess.DEVNULL, check=True, timeout=60)
        cls.host = webtest.Host(cls.tmp.name, "--interval", "60000", "--history", db, "--profile", profile)

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def test_values_in_their_units(self):
        import json
        units = json.loads(self.host.request("/api/units")[1])
        entry = next(e for e in units["profiles"][units["units"][0]["profile"]] if e["name"] == "return_air_temperature")
        self.assertEqual((entry["register"], entry["symbol"], entry["decimals"], entry["overview"]), (1, "°C", 1, True))
        status, body = self.host.request("/api/history?data_id=258&values=return_air_temperature,high_temperature,run")
        self.assertEqual(status, 200, body)
        a = json.loads(body)
        self.assertEqual(a["values"], ["return_air_temperature", "high_temperature", "run"])
        self.assertGreaterEqual(a["matched"], 20)
        for _, temperature, state, run in a["points"]:
            self.assertEqual((temperature, state, run), (23.5, 0, 1))
        webtest.wait_for("this run's first record", lambda: json.loads(
            self.host.request("/api/trend?unit=1&values=temperature_set_point")[1])["points"])
        trend = json.loads(self.host.request("/api/trend?unit=1&values=temperature_set_point")[1])
        self.assertEqual(trend["values"], ["temperature_set_point"])
        self.assertEqual({p[1] for p in trend["points"]}, {23.0})

    def test_what_cannot_be_plotted_is_400_with_one_line(self):
        cases = [
            ("a name the profile has not", "/api/trend?unit=1&values=return_air", "values: \"return_air\""),
            ("a state in this run's trend", "/api/trend?unit=1&values=high_temperature", "values: \"high_temperature\" is a state"),
            ("registers and values", "/api/trend?unit=1&values=run&registers=1", "registers, values"),
            ("an empty name", "/api/history?data_id=258&values=run,", "values: \"\""),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                status, body = self.host.request(path)
                self.assertEqual(status, 400, body)
                self.assertTrue(body.startswith(reason), body)
                self.assertEqual(body.count("\n"), 1, body)


class Options(unittest.TestCase):
    def run_host(self, *args):
        return subprocess.run([webtest.host_binary(), "--cycles", "1", *args], capture_output=True, text=True,
                              timeout=30)

    def test_usage_errors(self):
        cases = [
            ("not a port", ["--http", "web"], "--http web"),
            ("port too large", ["--http", "127.0.0.1:70000"], "--http 127.0.0.1:70000"),
            ("empty address", ["--http", ":8080"], "--http :8080"),
            ("commands without --http", ["--http-commands"], "--http-commands requires --http"),
            ("points without --http", ["--http-points", "100"], "--http-points requires --http"),
            ("too few points", ["--http", "0", "--http-points", "1"], "--http-points"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                r = self.run_host(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def test_listen_addresses(self):
        cases = [
            ("IPv6 loopback", "[::1]:0", r"http://\[::1\]:\d+/"),
            ("by name", "localhost:0", r"http://localhost:\d+/"),
            ("port alone", "0", r"http://127\.0\.0\.1:\d+/"),
        ]
        for name, given, url in cases:
            with self.subTest(name):
                r = self.run_host("--http", given)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stderr, r"^orvane-host: dashboard on " + url + r"\n$")

    def test_port_in_use(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            r = self.run_host("--http", f"127.0.0.1:{port}")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, f"orvane-host: listen on 127.0.0.1:{port}: Address already in use\n")

    def test_an_address_off_loopback_is_warned_of(self):
        # 192.0.2.1 (a documentation network) is on no interface here: the
        # warning comes before the bind, which then fails without a packet sent.
        r = self.run_host("--http", "192.0.2.1:0", "--http-commands")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.splitlines(), [
            "orvane-host: warning: 192.0.2.1 is not a loopback address; the dashboard and its commands are open to "
            "the network",
            "orvane-host: listen on 192.0.2.1:0: Cannot assign requested address"])

    def test_without_history_there_is_none(self):
        with webtest.temp_dir() as tmp:
            host = webtest.Host(tmp, "--interval", "60000")
            status, body = host.request("/api/history?data_id=258")
            self.assertEqual(host.stop(), 0)
        self.assertEqual(status, 404, body)
        self.assertIn("--history", body)


if __name__ == "__main__":
    unittest.main()
