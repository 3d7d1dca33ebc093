"""History queries beside the rest of the server: /metrics answered at once
while a long /api/history query runs, a query past the pool's bound refused
with 503 and Retry-After, a query whose client leaves cancelled, and a host
stopped during one ending at once.

The history is generated here (scripts/history-generate.py: a million rows
in a couple of seconds), and the host is started while another connection
holds the file's write lock: it leaves the file without its time index, as
it does any file another writer holds, so each query reads every row and
lasts a good part of a second. Without the index the server's side of a
query is what a query over a year of rows costs with it."""

import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

ROWS = 1_000_000
QUERY = "/api/history?data_id=7&registers=1,26"


def history_metrics(host):
    """orvane_history_queries_* from /metrics, by outcome, and 'running'."""
    status, text = host.request("/metrics")
    assert status == 200, status
    got = {}
    for line in text.splitlines():
        if line.startswith("orvane_history_queries_total{"):
            got[line.split('"')[1]] = float(line.rsplit(" ", 1)[1])
        elif line.startswith("orvane_history_queries_running "):
            got["running"] = float(line.rsplit(" ", 1)[1])
    return got


def wait_for_a_round(host):
    """The runner opens the history before its first round."""
    webtest.wait_for("a completed round", lambda: (host.metric(
        "orvane_unit_cycles_completed_total", data_id="258", slave="1") or 0) >= 1)


def running(host, n):
    return history_metrics(host).get("running", 0) == n


class LongQuery(threading.Thread):
    """GET of a whole-range query; status, body and when it came."""

    def __init__(self, host):
        super().__init__(daemon=True)
        self.url = host.url.rstrip("/") + QUERY
        self.status = self.body = self.answered = None
        self.sent = time.monotonic()

    def run(self):
        try:
            with urllib.request.urlopen(self.url, timeout=60) as r:
                self.status, self.body = r.status, r.read()
        except urllib.error.HTTPError as e:
            self.status, self.body = e.code, e.read()
        except OSError as e:
            self.status, self.body = "closed", repr(e)
        self.answered = time.monotonic()


def raw_query(host):
    """The query on a socket of the test's own, to close while it runs."""
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    s.sendall(f"GET {QUERY} HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode())
    return s


def answered(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return False
    finally:
        sock.setblocking(True)


class HistoryQueries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.db = os.path.join(cls.tmp.name, "big.db")
        subprocess.run([sys.executable, os.path.join(webtest.SOURCE, "scripts", "history-generate.py"), cls.db,
                        "--rows", str(ROWS), "--every", "30"], check=True, stdout=subprocess.DEVNULL, timeout=120)
        cls.hold = sqlite3.connect(cls.db, isolation_level=None)
        cls.hold.execute("BEGIN IMMEDIATE")
        try:
            cls.host = webtest.Host(cls.tmp.name, "--interval", "60000", "--history", cls.db)
            wait_for_a_round(cls.host)
        finally:
            cls.hold.execute("ROLLBACK")
            cls.hold.close()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def setUp(self):
        webtest.wait_for("no query running", lambda: running(self.host, 0))

    def test_the_fixture_has_no_time_index(self):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            names = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")]
        self.assertNotIn("records_by_data_id_time", names)

    def test_metrics_answered_at_once_during_a_query(self):
        query = LongQuery(self.host)
        query.start()
        scrapes = []  # (started, took)
        deadline = time.monotonic() + 60
        while query.is_alive() and time.monotonic() < deadline:
            started = time.monotonic()
            status, _ = self.host.request("/metrics")
            self.assertEqual(status, 200)
            scrapes.append((started, time.monotonic() - started))
        query.join(timeout=60)
        self.assertEqual(query.status, 200, query.body)
        self.assertGreaterEqual(json.loads(query.body)["matched"], ROWS)
        # Scrapes come back within 100 ms while the query still runs: on a
        # loop that ran the query itself, none would before it ended. (A
        # slow one on a loaded machine is no fault of the server's.)
        quick = [took for started, took in scrapes if started + took < query.answered and took < 0.1]
        self.assertGreaterEqual(len(quick), 3, scrapes)

    def test_past_the_bound_503_with_retry_after(self):
        queries = [LongQuery(self.host) for _ in range(2)]
        for q in queries:
            q.start()
        webtest.wait_for("two queries running", lambda: running(self.host, 2))
        req = urllib.request.Request(self.host.url.rstrip("/") + QUERY)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(refused.exception.code, 503)
        self.assertEqual(refused.exception.headers["Retry-After"], "1")
        self.assertIn("2 queries are running", refused.exception.read().decode())
        for q in queries:
            q.join(timeout=60)
            self.assertEqual(q.status, 200, q.body)

    def test_a_query_whose_client_leaves_is_cancelled(self):
        # A query that ends before the test has seen it run is tried again.
        for _ in range(3):
            before = history_metrics(self.host)
            sock = raw_query(self.host)
            webtest.wait_for("the query running", lambda: running(self.host, 1) or answered(sock))
            if answered(sock):
                sock.close()
                webtest.wait_for("no query running", lambda: running(self.host, 0))
                continue
            sock.close()
            webtest.wait_for("no query running", lambda: running(self.host, 0))
            after = history_metrics(self.host)
            self.assertEqual(after["cancelled"], before.get("cancelled", 0) + 1, after)
            self.assertEqual(after["answered"], before.get("answered", 0), after)
            return
        self.fail("each query ended before it was seen running")


class Stop(unittest.TestCase):
    def test_a_stop_during_a_query_ends_the_host_at_once(self):
        with webtest.temp_dir() as tmp:
            db = os.path.join(tmp, "big.db")
            subprocess.run([sys.executable, os.path.join(webtest.SOURCE, "scripts", "history-generate.py"), db,
                            "--rows", str(ROWS), "--every", "30"], check=True, stdout=subprocess.DEVNULL,
                           timeout=120)
            hold = sqlite3.connect(db, isolation_level=None)
            hold.execute("BEGIN IMMEDIATE")
            host = webtest.Host(tmp, "--interval", "60000", "--history", db)
            try:
                wait_for_a_round(host)
            finally:
                hold.execute("ROLLBACK")
                hold.close()
            sock = raw_query(host)
            webtest.wait_for("the query running", lambda: running(host, 1))
            self.assertFalse(answered(sock))
            stopped = time.monotonic()
            host.proc.send_signal(signal.SIGINT)
            host.proc.wait(timeout=20)
            took = time.monotonic() - stopped
            code = host.stop()
            # The query was cut, not waited for: its client sees the
            # connection end without an answer.
            sock.settimeout(10)
            try:
                rest = sock.recv(1)
            except ConnectionResetError:
                rest = b""
            sock.close()
            self.assertEqual(rest, b"")
            self.assertEqual(code, 0, host.stderr())
        self.assertLess(took, 1.0)


if __name__ == "__main__":
    unittest.main()
