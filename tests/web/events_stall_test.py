"""A browser that opens /events and never reads: polling goes on, the
stalled stream is dropped (whatever its receive buffer, even when hardly
anything is published), and a browser that does read, however slowly, keeps
its stream and gets every event kind it asks for; one that falls too far
behind is dropped with its body ended, not cut."""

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
        # Fast rounds, so the stalled stream's backlog fills in a second or two.
        with webtest.running_host(self, "--interval", "5", "--json") as host:
            self.check(host)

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


def open_stream(host, rcvbuf=None):
    """A bare client's /events request; None leaves the kernel's receive
    buffer (autotuned) as a browser's would be."""
    s = socket.socket()
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", host.port))
    s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode())
    return s


class StalledBrowserWithRoomToSpare(unittest.TestCase):
    def test_every_slot_is_freed_within_seconds_at_a_slow_interval(self):
        # One record in 30 s: only the heartbeat reaches the streams, and a
        # default receive buffer would take it for minutes unread.
        with webtest.running_host(self, "--interval", "30000") as host:
            self.check(host)

    def check(self, host):
        stalled = []
        for n in range(8):
            stalled.append(open_stream(host))
            self.addCleanup(stalled[-1].close)
            webtest.wait_for(f"stream {n + 1} to be open", lambda: host.metric("orvane_http_event_clients") == n + 1)
        self.assertEqual(host.request("/events")[0], 503)

        webtest.wait_for("every stalled stream to be dropped",
                         lambda: host.metric("orvane_http_event_clients_dropped_total") == 8, timeout=15)
        webtest.wait_for("the slots to be free", lambda: host.metric("orvane_http_event_clients") == 0)

        # A freed slot serves the next browser.
        reader = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
        self.addCleanup(reader.close)
        reader.request("GET", "/events")
        res = reader.getresponse()
        self.assertEqual(res.status, 200)
        self.assertIn(b"retry: 2000", res.read1(65536))


class SlowSteadyReader(unittest.TestCase):
    # Each row: a client that reads at its pace, in ticks of 50 ms, all it
    # has or at most so many bytes. The last is a 320 kbit/s link, a little
    # slower than the records come: the server's queue never drains, yet
    # every look finds more acknowledged and the window reopened.
    READERS = [
        ("default receive buffer, read every 500 ms", None, 10, None),
        ("4 MiB receive buffer, read every 500 ms", 4 << 20, 10, None),
        ("a slow link: 4 KiB every 100 ms", 4096, 2, 4096),
    ]

    def test_a_client_that_reads_slowly_is_never_dropped(self):
        # Ten records a second, some 40 KiB: half a second's worth waits
        # unread at each of the slow clients' reads.
        with webtest.running_host(self, "--interval", "100") as host:
            self.check(host)

    def check(self, host):
        readers = []
        for name, rcvbuf, pace, most in self.READERS:
            s = open_stream(host, rcvbuf)
            self.addCleanup(s.close)
            s.setblocking(False)
            readers.append((name, s, pace, most, bytearray()))
        webtest.wait_for("the streams to be open", lambda: host.metric("orvane_http_event_clients") == len(readers))
        for tick in range(1, 201):
            time.sleep(0.05)  # the clients' pace, not a wait for the host
            for name, s, pace, most, got in readers:
                if tick % pace:
                    continue
                left = most or 1 << 30
                while left > 0:
                    try:
                        chunk = s.recv(min(left, 1 << 20))
                    except BlockingIOError:
                        break
                    self.assertTrue(chunk, f"{name}: the stream ended")
                    got += chunk
                    left -= len(chunk)
        self.assertEqual(host.metric("orvane_http_event_clients_dropped_total"), 0)
        self.assertEqual(host.metric("orvane_http_event_clients"), len(readers))
        for name, _, _, _, got in readers:
            with self.subTest(name):
                # Ten seconds at ten a second, less what the last half
                # second or the slow link left in flight.
                self.assertGreater(got.count(b"event: record\n"), 50)


class BacklogDrop(unittest.TestCase):
    def test_a_stream_that_falls_behind_ends_as_a_whole_body(self):
        # Unpaced, the built-in unit's records come far faster than a
        # client with a 64 KiB buffer, emptied every 100 ms, takes them: its
        # queue overflows and it is dropped, but with the chunked body's
        # last chunk, so that a browser reconnects instead of logging a cut
        # stream.
        with webtest.running_host(self, "--interval", "0") as host:
            self.check(host)

    def check(self, host):
        s = open_stream(host, 64 << 10)
        self.addCleanup(s.close)
        s.setblocking(False)
        got = bytearray()
        ended = False
        for _ in range(300):
            time.sleep(0.1)  # the client's pace, not a wait for the host
            while True:
                try:
                    chunk = s.recv(1 << 20)
                except BlockingIOError:
                    break
                if not chunk:
                    ended = True
                    break
                got += chunk
            if ended:
                break
        self.assertTrue(ended, "the stream was never dropped")
        self.assertIn(b"event: record\n", got)
        self.assertTrue(got.endswith(b"\r\n0\r\n\r\n"), got[-64:])
        self.assertEqual(host.metric("orvane_http_event_clients_dropped_total"), 1)
        self.assertEqual(host.metric("orvane_http_event_clients"), 0)


class StopWithBusyStreams(unittest.TestCase):
    def test_the_host_ends_on_ctrl_c_while_every_stream_is_written_to(self):
        # A stop that comes while a stream is between writes must not wait
        # on the stream's own lock; each round is a fresh chance to meet one.
        for n in range(6):
            with self.subTest(round=n), webtest.temp_dir() as tmp:
                host = webtest.Host(tmp, "--interval", "5")
                streams = []
                try:
                    for _ in range(8):
                        streams.append(open_stream(host))
                    webtest.wait_for("every stream to be open", lambda: host.metric("orvane_http_event_clients") == 8)
                    for s in streams:
                        s.settimeout(10)
                        webtest.wait_for("a record on every stream", lambda: b"event: record" in s.recv(1 << 20))
                finally:
                    self.assertEqual(host.stop(), 0, host.stderr())
                    for s in streams:
                        s.close()


if __name__ == "__main__":
    unittest.main()
