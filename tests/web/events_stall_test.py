"""A browser that opens /events and never reads: polling goes on, the
stalled stream is dropped once its backlog is full, and a browser that does
read still gets every event kind it asks for."""

import os
import socket
import http.client
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402


class StalledBrowser(unittest.TestCase):
    def test_polling_goes_on_and_the_stalled_stream_is_dropped(self):
        with webtest.temp_dir() as tmp:
            # Fast rounds, so the stalled stream's backlog fills in a second or two.
            host = webtest.Host(tmp, "--interval", "5", "--json")
            try:
                self.check(host)
            finally:
                self.assertEqual(host.stop(), 0, host.stderr())

    def check(self, host):
        def cycles():
            return host.metric("orvane_unit_cycles_completed_total", data_id=258, slave=1) or 0

        stalled = socket.socket()
        self.addCleanup(stalled.close)
        # A small receive window, as a browser's tab that is stuck would
        # leave it once its buffers are full.
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", host.port))
        stalled.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode())
        webtest.wait_for("the stalled stream to be open", lambda: host.metric("orvane_http_event_clients") == 1)
        at_open = cycles()
        webtest.wait_for("the stalled stream to be dropped",
                         lambda: host.metric("orvane_http_event_clients_dropped_total") == 1, timeout=20)
        webtest.wait_for("the stream's thread to let go", lambda: host.metric("orvane_http_event_clients") == 0)
        at_drop = cycles()
        self.assertGreater(at_drop, at_open + 100)
        webtest.wait_for("cycles to go on after the drop", lambda: cycles() > at_drop + 100)

        # A browser that reads gets the records as they come, each the
        # object the --json line of the same record holds.
        reader = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
        self.addCleanup(reader.close)
        reader.request("GET", "/events")
        res = reader.getresponse()
        self.assertEqual(res.getheader("Content-Type"), "text/event-stream")
        got = b""
        deadline = time.monotonic() + 15
        while got.count(b"event: record\n") < 5 and time.monotonic() < deadline:
            chunk = res.read1(65536)
            self.assertTrue(chunk, "the stream ended")
            got += chunk
        self.assertEqual(host.metric("orvane_http_event_clients_dropped_total"), 1)
        events = re.findall(rb"event: record\ndata: (.*)\n\n", got)
        self.assertGreaterEqual(len(events), 4)
        lines = set(webtest.wait_for("the --json lines", host.stdout).splitlines())
        for e in events[:-1]:
            self.assertIn(e.decode(), lines)


if __name__ == "__main__":
    unittest.main()
