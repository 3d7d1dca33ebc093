"""The dashboard's content codings from outside: the page's fixed files go
in the brotli or gzip form the build stored, or plain for a client that takes
neither, and each form unpacks to the very file; what is made at run time
(the page with its token, the API, /metrics) goes gzipped where the client
takes it, and /metrics at less than half its plain size, which is why the
host links zlib."""

import gzip
import http.client
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

WEB = os.path.join(webtest.SOURCE, "desk", "web")
CHART = "/usr/share/javascript/chart.js/chart.min.js"


def unbrotli(data):
    return subprocess.run(["brotli", "--decompress", "--stdout"], input=data, capture_output=True,
                          check=True).stdout


def decoded(encoding, body):
    if encoding == "br":
        return unbrotli(body)
    if encoding == "gzip":
        return gzip.decompress(body)
    return body


def read(path):
    with open(path, "rb") as f:
        return f.read()


def ask(host, method, path, accept_encoding):
    text = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n"
    if accept_encoding is not None:
        text += f"Accept-Encoding: {accept_encoding}\r\n"
    return (text + "\r\n").encode()


def next_answer(s, got, method):
    """(status line, fields by lower-case name, body, bytes beyond) of the
    next answer on s, got being what was read of it already: its header,
    then as many bytes as its Content-Length says (none for HEAD)."""
    def more():
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"the server closed the connection after {got[:200]!r}")
        return chunk
    while b"\r\n\r\n" not in got and len(got) < 1 << 16:
        got += more()
    head, got = got.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        fields[name.lower()] = value.strip()
    size = 0 if method == "HEAD" else int(fields["content-length"])
    while len(got) < size:
        got += more()
    return lines[0], fields, got[:size], got[size:]


class Codings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.host = webtest.Host(cls.tmp.name, "--interval", "100")
        # /metrics and /api/units hold a unit's values once its first cycle is in.
        webtest.wait_for("a first completed cycle on /metrics", lambda: re.search(
            r"^orvane_unit_cycles_completed_total\{.*\} [1-9]", cls.host.request("/metrics")[1], re.M))

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def get(self, path, accept_encoding):
        """(status, headers, raw body): Accept-Encoding None sends none."""
        c = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        try:
            c.putrequest("GET", path, skip_accept_encoding=True)
            if accept_encoding is not None:
                c.putheader("Accept-Encoding", accept_encoding)
            c.endheaders()
            r = c.getresponse()
            return r.status, r, r.read()
        finally:
            c.close()

    def test_fixed_files_go_in_the_form_stored_for_the_client(self):
        chrome = "gzip, deflate, br"
        cases = [
            # name, path, Accept-Encoding, Content-Encoding expected, the file
            ("chart library to a browser", "/chart.min.js", chrome, "br", CHART),
            ("chart library to gzip only", "/chart.min.js", "gzip", "gzip", CHART),
            ("chart library to no coding", "/chart.min.js", None, None, CHART),
            ("chart library to identity", "/chart.min.js", "identity", None, CHART),
            ("brotli refused by q=0", "/chart.min.js", "br;q=0, gzip", "gzip", CHART),
            ("gzip refused by q=0", "/chart.min.js", "gzip;q=0", None, CHART),
            ("brotli among weights", "/chart.min.js", "gzip;q=0.5, br;q=1.0", "br", CHART),
            ("a word that only ends in br", "/chart.min.js", "xbr, gzip", "gzip", CHART),
            ("script to a browser", "/app.js", chrome, "br", os.path.join(WEB, "app.js")),
            ("script plain", "/app.js", None, None, os.path.join(WEB, "app.js")),
            ("stylesheet to gzip only", "/style.css", "gzip", "gzip", os.path.join(WEB, "style.css")),
            ("stylesheet to a browser", "/style.css", chrome, "br", os.path.join(WEB, "style.css")),
        ]
        for name, path, accept, want, source in cases:
            with self.subTest(name):
                status, res, body = self.get(path, accept)
                self.assertEqual(status, 200)
                self.assertEqual(res.getheader("Content-Encoding"), want)
                self.assertEqual(res.getheader("Vary"), "Accept-Encoding")
                self.assertEqual(int(res.getheader("Content-Length")), len(body))
                self.assertEqual(decoded(want, body), read(source))

    def test_answers_made_at_run_time_are_gzipped(self):
        cases = [
            # name, path, Accept-Encoding, Content-Encoding expected, text the body holds
            ("the page with its token", "/", "gzip, deflate, br", "gzip", b'name="orvane-token"'),
            ("the page plain", "/", None, None, b'name="orvane-token"'),
            ("the units", "/api/units", "br, gzip", "gzip", b'"units":['),
            ("metrics to a scraper", "/metrics", "gzip", "gzip", b"orvane_unit_cycles_completed_total{"),
            ("metrics plain", "/metrics", None, None, b"orvane_unit_cycles_completed_total{"),
        ]
        for name, path, accept, want, holds in cases:
            with self.subTest(name):
                status, res, body = self.get(path, accept)
                self.assertEqual(status, 200)
                self.assertEqual(res.getheader("Content-Encoding"), want)
                self.assertIn(holds, decoded(want, body))

    def test_answers_keep_their_framing_on_one_connection(self):
        """GET, HEAD and GET again on one kept-alive connection: each answer
        is its status line, its fields and exactly as many body bytes as its
        Content-Length says; HEAD's says the GET's length and sends none."""
        cases = [
            # name, path, Accept-Encoding, the file the body is (None: made at run time)
            ("the chart library in brotli", "/chart.min.js", "br", CHART),
            ("the chart library plain", "/chart.min.js", None, CHART),
            ("the page gzipped", "/", "gzip", None),
            ("the units", "/api/units", None, None),
            ("metrics gzipped", "/metrics", "gzip", None),
        ]
        for name, path, accept, file in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as s:
                answers = []
                for method in ("GET", "HEAD", "GET"):
                    s.sendall(ask(self.host, method, path, accept))
                    status, fields, body, beyond = next_answer(s, b"", method)
                    self.assertEqual(status, "HTTP/1.1 200 OK", method)
                    self.assertEqual(beyond, b"", method)
                    answers.append((fields, body))
                (got, body), (head, nothing), (_, again) = answers
                self.assertEqual(nothing, b"")
                self.assertEqual(len(body), int(got["content-length"]))
                for field in ("content-type", "content-encoding", "vary", "server"):
                    self.assertEqual(head.get(field), got.get(field), field)
                if file is not None:
                    self.assertEqual(head["content-length"], got["content-length"])
                    self.assertEqual(decoded(got.get("content-encoding"), body), read(file))
                    self.assertEqual(again, body)

    def test_metrics_gzip_halves_the_scrape(self):
        _, _, plain = self.get("/metrics", None)
        _, res, packed = self.get("/metrics", "gzip")
        self.assertEqual(res.getheader("Content-Encoding"), "gzip")
        self.assertLess(len(packed) * 2, len(plain), (len(packed), len(plain)))


if __name__ == "__main__":
    unittest.main()
