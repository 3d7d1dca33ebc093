"""The dashboard's server under the attacks a hostile or careless client
makes, from outside over raw sockets: requests over the header and body
limits are refused before they are read whole, trickling connections are
closed while other clients are served (also those that trickle a body), a
flood of connections is held to the server's bound, only this server's Host
is answered (one Host, named without case or trailing dot), a request that
could be read two ways is refused, a wildcard bind announces a URL that
answers, the token is never
taken from the address, stalled event streams free their slots, and a stop
ends the host whatever the clients do."""

import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

# As desk/http_transport.h states them.
MAX_HEADER_BYTES = 16 * 1024
MAX_HEADER_FIELDS = 100
MAX_BODY_BYTES = 64 * 1024
MAX_CONNECTIONS = 128
MAX_EVENT_STREAMS = 8


def head(host, method, path, host_header=None):
    return f"{method} {path} HTTP/1.1\r\nHost: {host_header or f'127.0.0.1:{host.port}'}\r\n".encode()


def connect(host, timeout=10):
    return socket.create_connection(("127.0.0.1", host.port), timeout=timeout)


def send_while_taken(s, data):
    """Sends data until the server stops taking it; how much went."""
    sent = 0
    try:
        while sent < len(data):
            sent += s.send(data[sent:sent + 65536])
    except OSError:
        pass
    return sent


def read_answer(s):
    """(status, body) of the one answer on s, read until the server closes;
    (None, what came) when it closes without one, ("silent", what came) when
    it neither answers nor closes within the socket's time-out."""
    got = b""
    try:
        while len(got) < 1 << 20:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        return "silent", got
    except OSError:
        pass
    m = re.match(rb"HTTP/1\.1 (\d{3}) [^\r]*\r\n(.*?)\r\n\r\n(.*)", got, re.S)
    if not m:
        return None, got
    return int(m.group(1)), m.group(3).decode(errors="replace")


def socket_count(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


class OversizedRequests(unittest.TestCase):
    """Each request goes only part of its way: the answer must come before
    the rest is sent, which shows the server refused at its limit instead of
    reading (and holding) the whole."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.host = webtest.Host(cls.tmp.name, "--interval", "100", "--http-commands")

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def test_refused_at_the_limit(self):
        h = self.host
        chunk = b"%x\r\n" % 65536 + b"a" * 65536 + b"\r\n"
        cases = [
            # name, bytes sent (never a whole request), status, reason
            ("header fields over the count", head(h, "GET", "/api/units") +
             b"X-Filler: a\r\n" * (MAX_HEADER_FIELDS + 1) + b"\r\n", 431, "header fields"),
            ("100,000 header lines, the end never sent", head(h, "GET", "/") + b"X-Filler: a\r\n" * 100000,
             431, "header"),
            ("one header line over the block", head(h, "GET", "/metrics") +
             b"X-Filler: " + b"a" * (2 * MAX_HEADER_BYTES), 431, "header"),
            ("chunked body on a GET-only path", head(h, "GET", "/api/units") +
             b"Transfer-Encoding: chunked\r\n\r\n" + chunk * 4, 413, "body"),
            ("chunked body on a path with no route", head(h, "POST", "/api/units") +
             b"Transfer-Encoding: chunked\r\n\r\n" + chunk * 4, 413, "body"),
            ("chunked body on /api/command", head(h, "POST", "/api/command") +
             b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk * 4,
             413, "body"),
            ("a length over the limit, no body sent", head(h, "POST", "/api/command") +
             b"Content-Length: %d\r\n\r\n" % (100 << 20), 413, "body"),
        ]
        for name, data, status, reason in cases:
            with self.subTest(name):
                s = connect(h)
                try:
                    send_while_taken(s, data)
                    got, body = read_answer(s)
                finally:
                    s.close()
                self.assertEqual(got, status, body)
                self.assertIn(reason, body)
                self.assertEqual(body.count("\n"), 1, body)
        self.assertEqual(h.request("/api/units")[0], 200)


class Trickle(unittest.TestCase):
    def test_tricklers_are_closed_and_others_are_served(self):
        with webtest.running_host(self, "--interval", "100") as host:
            self.check(host)

    def check(self, host):
        # More than any pool of threads a server might keep for them.
        tricklers = [connect(host) for _ in range(20)]
        stop = threading.Event()
        ended = set()
        text = b"GET /metrics HTTP/1.1\r\nX-" + b"a" * 100000

        def trickle():
            for i in range(len(text)):
                if stop.wait(0.5):
                    return
                for n, s in enumerate(tricklers):
                    if n in ended:
                        continue
                    try:
                        s.send(text[i:i + 1])
                    except OSError:
                        ended.add(n)

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            for round in range(5):
                for path in ("/metrics", "/api/units"):
                    with self.subTest(f"{path}, round {round}"):
                        self.assertEqual(host.request(path)[0], 200)
            # The server ends each of them; recv sees the end.
            for n, s in enumerate(tricklers):
                s.settimeout(30)
                self.assertEqual(read_answer(s), (None, b""), f"trickler {n}")
        finally:
            stop.set()
            thread.join(timeout=10)
            for s in tricklers:
                s.close()


class Flood(unittest.TestCase):
    def test_connections_are_held_to_the_bound(self):
        with webtest.temp_dir() as tmp:
            host = webtest.Host(tmp, "--interval", "100")
            held = []
            try:
                threads = len(os.listdir(f"/proc/{host.proc.pid}/task"))
                own = socket_count(host.proc.pid)  # the listener and the host's own
                for _ in range(3 * MAX_CONNECTIONS):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", host.port))
                    held.append(s)
                # A normal client is served though all the others are held.
                self.assertEqual(host.request("/api/units")[0], 200)
                self.assertEqual(len(os.listdir(f"/proc/{host.proc.pid}/task")), threads)
                # The connections kept and the one just served at most,
                # whatever was opened.
                self.assertLessEqual(socket_count(host.proc.pid), own + MAX_CONNECTIONS + 1)
            finally:
                for s in held:
                    s.close()
                self.assertEqual(host.stop(), 0, host.stderr())


    def test_out_of_files_the_host_waits_and_serves_again(self):
        import resource

        with open(webtest.host_binary(), "rb") as f:
            if b"__ubsan_handle" in f.read():
                # UBSan's runtime checks a pointer's memory through a pipe of
                # its own, which fails once the process is out of files.
                self.skipTest("a sanitized build cannot run out of files")

        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        with webtest.temp_dir() as tmp:
            host = webtest.Host(tmp, "--interval", "100", preexec_fn=few_files)
            held = []
            try:
                # More than the host can open: accept() fails for want of files.
                for _ in range(100):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", host.port))
                    held.append(s)
                webtest.wait_for("the host out of files",
                                 lambda: len(os.listdir(f"/proc/{host.proc.pid}/fd")) >= 60)
                for s in held:
                    s.close()
                held = []
                webtest.wait_for("the host serving again", lambda: host.request("/api/units")[0] == 200,
                                 timeout=30)
                self.assertIsNone(host.proc.poll())
            finally:
                for s in held:
                    s.close()
                self.assertEqual(host.stop(), 0, host.stderr())


class SameOrigin(unittest.TestCase):
    """Every endpoint answers only this server's own Host: a page on
    another name (a DNS-rebinding page) reads nothing, the token least of
    all."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.host = webtest.Host(cls.tmp.name, "--interval", "100", "--http-commands", "--json")
        cls.token = cls.host.token()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def ask(self, method, path, host_header, body=b"", headers=()):
        c = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host_header is not None:
                c.putheader("Host", host_header)
            for k, v in headers:
                c.putheader(k, v)
            if body:
                c.putheader("Content-Type", "application/x-www-form-urlencoded")
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body or None)
            res = c.getresponse()
            return res.status, res.read(4096).decode(errors="replace")
        finally:
            c.close()

    def test_a_foreign_host_gets_no_data(self):
        port = self.host.port
        form = urllib.parse.urlencode({"unit": "1", "command": "106:25", "token": self.token}).encode()
        endpoints = [("GET", "/", b""), ("GET", "/app.js", b""), ("GET", "/style.css", b""),
                     ("GET", "/chart.min.js", b""), ("GET", "/events", b""), ("GET", "/api/units", b""),
                     ("GET", "/api/trend?unit=1", b""), ("GET", "/api/history?data_id=258", b""),
                     ("GET", "/metrics", b""), ("GET", "/api/command", b""), ("POST", "/api/command", form)]
        hosts = [("another name", f"evil.example:{port}"), ("another port", f"127.0.0.1:{port + 1}"),
                 ("no port", "localhost"), ("empty", ""), ("none", None)]
        for method, path, body in endpoints:
            for name, given in hosts:
                with self.subTest(f"{method} {path}, {name}"):
                    status, text = self.ask(method, path, given, body,
                                            [("Origin", f"http://{given}")] if body else [])
                    self.assertEqual(status, 403, text)
                    self.assertEqual(text.count("\n"), 1, text)
                    self.assertIn("is not this server", text)
                    for secret in (self.token, "orvane_", "data_id", "<html"):
                        self.assertNotIn(secret, text)

    def test_own_names_are_answered(self):
        port = self.host.port
        for given in (f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"):
            with self.subTest(given):
                status, text = self.ask("GET", "/api/units", given)
                self.assertEqual(status, 200, text)

    def test_a_token_in_the_address_is_refused(self):
        port = self.host.port
        origin = [("Origin", f"http://127.0.0.1:{port}")]
        own = f"127.0.0.1:{port}"
        cases = [
            # name, query, body fields
            ("token only in the query", {"token": self.token}, {"unit": "1", "command": "106:25"}),
            ("token in both", {"token": self.token}, {"unit": "1", "command": "106:25", "token": self.token}),
            ("everything in the query", {"unit": "1", "command": "106:25", "token": self.token}, {}),
        ]
        for name, query, fields in cases:
            with self.subTest(name):
                status, text = self.ask("POST", "/api/command?" + urllib.parse.urlencode(query), own,
                                        urllib.parse.urlencode(fields).encode() or b"x=1", origin)
                self.assertEqual(status, 403, text)
                self.assertIn("token", text)
        # A command that is taken afterwards reaches the unit; none of the
        # refused ones did before it.
        status, text = self.ask("POST", "/api/command", own,
                                urllib.parse.urlencode({"unit": "1", "command": "106:24",
                                                        "token": self.token}).encode(), origin)
        self.assertEqual(status, 202, text)
        webtest.wait_for("register 26 at 240 on /metrics", lambda: self.host.metric(
            "orvane_unit_register", address=26, data_id=258, slave=1) == 240)
        commands = [line for line in self.host.stdout().splitlines() if '"command":"106:' in line]
        self.assertTrue(commands)
        self.assertFalse([c for c in commands if '"command":"106:25"' in c], commands)


class Smuggling(unittest.TestCase):
    """Requests that one server in front would read one way and this one
    another: each is refused with one line and its connection closed, and
    nothing in it reaches the unit. The host answers to a name given with
    capitals, which a browser sends in lower case, with or without the
    root's trailing dot."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = webtest.temp_dir()
        cls.host = webtest.Host(cls.tmp.name, "--interval", "100", "--http-commands", "--json",
                                "--http-name", "Gateway.Local")
        cls.token = cls.host.token()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.tmp.cleanup()
        assert code == 0, cls.host.stderr()

    def command(self, value, host_header=None):
        """A whole POST /api/command that sets register 26 to value × 10."""
        own = host_header or f"127.0.0.1:{self.host.port}"
        form = urllib.parse.urlencode({"unit": "1", "command": f"106:{value}", "token": self.token}).encode()
        return (f"POST /api/command HTTP/1.1\r\nHost: {own}\r\nOrigin: http://{own}\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {len(form)}\r\n\r\n").encode() + form

    def exchange(self, data):
        """Everything the server answers to data, until it closes."""
        s = connect(self.host)
        try:
            s.sendall(data)
            got = b""
            while len(got) < 1 << 20:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            return got
        finally:
            s.close()

    def test_a_request_read_two_ways_is_refused(self):
        h = self.host
        port = h.port
        own = f"127.0.0.1:{port}"
        inner = self.command(36)
        cases = [
            # name, bytes sent, status
            ("Transfer-Encoding identity with a command as its body",
             head(h, "POST", "/api/units") + b"Transfer-Encoding: identity\r\n\r\n" + inner, 400),
            ("Transfer-Encoding chunked, identity",
             head(h, "POST", "/api/units") + b"Transfer-Encoding: chunked, identity\r\n\r\n" + inner, 400),
            ("Transfer-Encoding gzip on a command",
             self.command(37).replace(b"Content-Length", b"Transfer-Encoding: gzip\r\nX-Was-Length"), 400),
            ("two Hosts, own first", f"GET /api/units HTTP/1.1\r\nHost: {own}\r\nHost: evil.example\r\n\r\n"
             .encode(), 400),
            ("two Hosts, own second", f"GET /api/units HTTP/1.1\r\nHost: evil.example\r\nHost: {own}\r\n\r\n"
             .encode(), 400),
            ("a command with two Hosts",
             self.command(38).replace(b"\r\nOrigin", b"\r\nHost: evil.example\r\nOrigin", 1), 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                got = self.exchange(data)
                answers = re.findall(rb"^HTTP/1\.1 (\d{3}) ", got, re.M)
                # One answer: nothing after the refusal is read as a request.
                self.assertEqual(answers, [str(status).encode()], got)
                body = got.split(b"\r\n\r\n", 1)[1].decode()
                self.assertEqual(body.count("\n"), 1, body)
                self.assertIn(b"Connection: close", got)
        # A command taken afterwards reaches the unit; none of the refused
        # ones did before it.
        status, text = SameOrigin.ask(self, "POST", "/api/command", own,
                                      urllib.parse.urlencode({"unit": "1", "command": "106:24",
                                                              "token": self.token}).encode(),
                                      [("Origin", f"http://{own}")])
        self.assertEqual(status, 202, text)
        webtest.wait_for("register 26 at 240 on /metrics", lambda: self.host.metric(
            "orvane_unit_register", address=26, data_id=258, slave=1) == 240)
        commands = [line for line in self.host.stdout().splitlines() if '"command":"106:' in line]
        self.assertFalse([c for c in commands if re.search(r'"command":"106:3[678]"', c)], commands)

    def test_a_name_is_one_name_whatever_its_case_and_trailing_dot(self):
        port = self.host.port
        for given in (f"gateway.local:{port}", f"Gateway.Local:{port}", f"GATEWAY.LOCAL.:{port}",
                      f"gateway.local.:{port}", f"localhost.:{port}"):
            with self.subTest(given):
                status, text = SameOrigin.ask(self, "GET", "/api/units", given)
                self.assertEqual(status, 200, text)
        # The command's Origin is compared the same way as its Host.
        for host_header, origin in ((f"gateway.local:{port}", f"http://Gateway.Local.:{port}"),
                                    (f"gateway.local.:{port}", f"http://gateway.local:{port}")):
            with self.subTest(origin):
                status, text = SameOrigin.ask(self, "POST", "/api/command", host_header,
                                              urllib.parse.urlencode({"unit": "1", "command": "106:23",
                                                                      "token": self.token}).encode(),
                                              [("Origin", origin)])
                self.assertEqual(status, 202, text)
        for given in (f"gateway.locall:{port}", f"gateway.local..:{port}", f"xgateway.local:{port}"):
            with self.subTest(given):
                self.assertEqual(SameOrigin.ask(self, "GET", "/api/units", given)[0], 403)


class SlowBodies(unittest.TestCase):
    def test_a_scrape_is_answered_while_200_clients_trickle_their_bodies(self):
        with webtest.running_host(self, "--interval", "100") as host:
            slow = []
            stop = threading.Event()
            try:
                for _ in range(200):
                    s = connect(host)
                    s.sendall(head(host, "POST", "/api/command") +
                              b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n")
                    slow.append(s)

                def trickle():
                    while not stop.wait(1):
                        for s in slow:
                            try:
                                s.send(b"a")
                            except OSError:
                                pass

                thread = threading.Thread(target=trickle, daemon=True)
                thread.start()
                answered = [host.request("/metrics")[0] for _ in range(30)]
                self.assertEqual(answered, [200] * 30)
            finally:
                stop.set()
                for s in slow:
                    s.close()


class WildcardBind(unittest.TestCase):
    def test_the_announced_url_is_answered(self):
        cases = [
            # name, options, the URL announced
            ("IPv4 wildcard", ["--http", "0.0.0.0:0"], r"^http://127\.0\.0\.1:\d+/$"),
            ("IPv4 wildcard with a name", ["--http", "0.0.0.0:0", "--http-name", "localhost"],
             r"^http://localhost:\d+/$"),
        ]
        for name, options, announced_as in cases:
            with self.subTest(name), webtest.temp_dir() as tmp:
                argv = [webtest.host_binary(), "--config", webtest.UNITS, "--scenario", webtest.SCENARIO,
                        "--interval", "100", *options]
                err_path = os.path.join(tmp, "err")
                with open(err_path, "w") as err:
                    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
                try:
                    def announced():
                        if proc.poll() is not None:
                            raise AssertionError(f"orvane-host exited with {proc.returncode}")
                        with open(err_path) as f:
                            m = re.search(r"dashboard on (\S+)$", f.read(), re.M)
                        return m.group(1) if m else None
                    url = webtest.wait_for("the announced URL", announced, timeout=20)
                    self.assertRegex(url, announced_as)
                    with urllib.request.urlopen(url + "api/units", timeout=10) as res:
                        self.assertEqual(res.status, 200)
                finally:
                    proc.send_signal(signal.SIGINT)
                    self.assertEqual(proc.wait(timeout=20), 0)


class EventStreams(unittest.TestCase):
    def test_stalled_streams_free_their_slots_whatever_the_interval(self):
        with webtest.temp_dir() as tmp:
            # One round in 30 s: the streams see no event while they stall.
            host = webtest.Host(tmp, "--interval", "30000")
            stalled = []
            try:
                for _ in range(MAX_EVENT_STREAMS):
                    s = socket.socket()
                    # A small window, as a stuck tab leaves once its buffers
                    # are full.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.connect(("127.0.0.1", host.port))
                    s.sendall(head(host, "GET", "/events") + b"\r\n")
                    stalled.append(s)
                webtest.wait_for("every slot taken",
                                 lambda: host.metric("orvane_http_event_clients") == MAX_EVENT_STREAMS)
                c = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
                c.request("GET", "/events")
                res = c.getresponse()
                self.assertEqual(res.status, 503)
                self.assertEqual(res.getheader("Retry-After"), "2")
                self.assertEqual(res.read().decode().count("\n"), 1)
                c.close()
                webtest.wait_for("the stalled streams dropped", lambda: host.metric(
                    "orvane_http_event_clients_dropped_total") == MAX_EVENT_STREAMS, timeout=60, step=0.25)
                webtest.wait_for("their slots free", lambda: host.metric("orvane_http_event_clients") == 0)
                reader = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
                reader.request("GET", "/events")
                self.assertEqual(reader.getresponse().status, 200)
                reader.close()
                # A stream its browser closes is let go at once and is no drop.
                webtest.wait_for("the closed stream let go", lambda: host.metric("orvane_http_event_clients") == 0)
                self.assertEqual(host.metric("orvane_http_event_clients_dropped_total"), MAX_EVENT_STREAMS)
            finally:
                for s in stalled:
                    s.close()
                self.assertEqual(host.stop(), 0, host.stderr())


class StopDuringTrickle(unittest.TestCase):
    def test_a_signal_ends_the_host(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name), webtest.temp_dir() as tmp:
                host = webtest.Host(tmp, "--interval", "100")
                tricklers = [connect(host) for _ in range(4)]
                stop = threading.Event()
                sent = threading.Event()

                def trickle():
                    # A byte every half second until the host is gone.
                    for byte in b"GET /metrics HTTP/1.1\r\nX-" + b"a" * 1000:
                        for s in tricklers:
                            try:
                                s.send(bytes([byte]))
                            except OSError:
                                return
                        sent.set()
                        if stop.wait(0.5):
                            return

                thread = threading.Thread(target=trickle, daemon=True)
                thread.start()
                try:
                    self.assertTrue(sent.wait(10))
                    host.proc.send_signal(sig)
                    try:
                        host.proc.wait(timeout=5)
                    except Exception:
                        host.proc.kill()
                        host.proc.wait()
                        self.fail(f"orvane-host still running 5 s after {signal.Signals(sig).name}")
                    self.assertEqual(host.proc.returncode, 0, host.stderr())
                finally:
                    stop.set()
                    thread.join(timeout=10)
                    for s in tricklers:
                        s.close()
                    host.stop()


if __name__ == "__main__":
    unittest.main()
