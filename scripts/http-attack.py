#!/usr/bin/python3
"""What one hostile or careless client does to orvane-host --http, measured
from outside (never asserted), with the host polling the built-in unit
throughout:

  headers   a request of 100,000 header lines; one of headers totalling
            100 MB, streamed: the answer, and how far the host's peak RSS
            (VmHWM) rose
  chunked   a chunked body of 100 MiB on a GET-only path and on
            /api/command: the answer and the rise in peak RSS
  trickle   --tricklers connections sending a header byte every 2 s for
            --seconds, while another client GETs /metrics and /api/units:
            the slowest answer and how many took over 1 s
  flood     2,000 connections opened at once and held: does the host live,
            its threads and open files, how many connections it kept, and
            how long a normal client waited
  stop      SIGINT and SIGTERM during a trickle: how long the host took to
            end

  scripts/http-attack.py [headers|chunked|trickle|flood|stop|all]
                         [--host build/desk/orvane-host]"""

import argparse
import os
import resource
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webtest  # noqa: E402


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(host, timeout=10):
    s = socket.create_connection(("127.0.0.1", host.port), timeout=timeout)
    return s


def read_status(s, limit=5.0):
    """The status code of the answer on s, or a word for what happened."""
    s.settimeout(limit)
    got = b""
    try:
        while b"\r\n" not in got and len(got) < 4096:
            chunk = s.recv(4096)
            if not chunk:
                return "closed" if not got else got.decode(errors="replace")
            got += chunk
    except socket.timeout:
        return "no answer"
    except OSError as e:
        return type(e).__name__
    return got.split(b"\r\n", 1)[0].decode(errors="replace").split(" ", 2)[1]


def send_stream(s, pieces):
    """Sends each piece until the host stops taking them; bytes sent."""
    sent = 0
    for piece in pieces:
        try:
            s.sendall(piece)
        except OSError:
            break
        sent += len(piece)
    return sent


def attack(host, name, head, pieces, tail=b""):
    pid = host.proc.pid
    hwm0, rss0 = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    s = connect(host)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
    s.settimeout(10)
    sent = send_stream(s, [head, *pieces(), tail])
    answer = read_status(s)
    s.close()
    print(f"  {name:38s} answer {answer:>9s}  sent {sent / 2**20:7.1f} MiB  "
          f"peak RSS +{(status_kib(pid, 'VmHWM') - hwm0) / 1024:6.1f} MiB  "
          f"RSS after +{(status_kib(pid, 'VmRSS') - rss0) / 1024:6.1f} MiB", flush=True)


def request_head(host, method, path):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n".encode()


def headers(host, args):
    def many_lines():
        line = b"X-Filler: a\r\n"
        for _ in range(100):
            yield line * 1000

    def hundred_mb():
        block = (b"X-Filler: " + b"a" * 1000 + b"\r\n") * 64
        for _ in range(100 * 2**20 // len(block)):
            yield block

    attack(host, "100,000 header lines", request_head(host, "GET", "/"), many_lines, b"\r\n")
    attack(host, "headers of 100 MB", request_head(host, "GET", "/"), hundred_mb, b"\r\n")


def chunked(host, args):
    def body():
        chunk = b"%x\r\n" % 65536 + b"a" * 65536 + b"\r\n"
        for _ in range(1600):
            yield chunk

    for method, path in (("GET", "/api/units"), ("POST", "/api/units"), ("POST", "/api/command")):
        head = request_head(host, method, path) + b"Transfer-Encoding: chunked\r\n\r\n"
        attack(host, f"chunked 100 MiB, {method} {path}", head, body, b"0\r\n\r\n")


class Tricklers:
    """count connections, each sending one byte of a request line every
    `every` seconds on a thread of their own."""

    def __init__(self, host, count, every=2.0):
        self.stop = threading.Event()
        self.socks = []
        for _ in range(count):
            try:
                self.socks.append(connect(host))
            except OSError:
                break
        self.open = len(self.socks)
        self.closed = 0
        self.thread = threading.Thread(target=self.run, args=(every,), daemon=True)
        self.thread.start()

    def run(self, every):
        text = b"GET /metrics HTTP/1.1\r\nX-" + b"a" * 100000
        i = 0
        while not self.stop.wait(every if i else 0):
            for s in list(self.socks):
                try:
                    s.send(text[i:i + 1])
                except OSError:
                    self.socks.remove(s)
                    self.closed += 1
            i += 1

    def end(self):
        self.stop.set()
        self.thread.join(timeout=5)
        for s in self.socks:
            s.close()


def timed_get(host, path, timeout=10.0):
    t0 = time.monotonic()
    try:
        s = connect(host, timeout)
        s.sendall(request_head(host, "GET", path) + b"Connection: close\r\n\r\n")
        answer = read_status(s, timeout)
        s.close()
    except OSError as e:
        answer = type(e).__name__
    return answer, time.monotonic() - t0


def trickle(host, args):
    t = Tricklers(host, args.tricklers)
    worst, late, asked, failed = 0.0, 0, 0, 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        for path in ("/metrics", "/api/units"):
            answer, took = timed_get(host, path)
            asked += 1
            worst = max(worst, took)
            late += took > 1.0
            failed += answer != "200"
        time.sleep(0.25)
    t.end()
    print(f"  {args.tricklers} tricklers, {args.seconds:.0f} s: {asked} GETs, slowest {worst:.2f} s, "
          f"{late} over 1 s, {failed} not 200; tricklers closed by the host: {t.closed} of {t.open}", flush=True)


def flood(host, args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    pid = host.proc.pid
    socks, refused = [], 0
    t0 = time.monotonic()
    for _ in range(2000):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", host.port))
            socks.append(s)
        except OSError:
            refused += 1
    answer, took = timed_get(host, "/api/units")
    time.sleep(2)
    alive = host.proc.poll() is None
    kept = "?"
    if alive:
        th, fds = threads(pid), open_files(pid)
        kept = sum(1 for line in open(f"/proc/{pid}/net/tcp").read().splitlines()[1:]
                   if line.split()[3] == "01" and int(line.split()[1].split(":")[1], 16) == host.port)
    answer2, took2 = timed_get(host, "/api/units")
    print(f"  2,000 connections in {time.monotonic() - t0:.1f} s ({refused} not made): host "
          f"{'alive' if alive else 'DEAD'}, threads {th if alive else '-'}, open files {fds if alive else '-'}, "
          f"established on its side {kept}; a normal GET during: {answer} in {took:.2f} s, "
          f"after 2 s: {answer2} in {took2:.2f} s", flush=True)
    for s in socks:
        s.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def stop(tmp, args):
    for sig in (signal.SIGINT, signal.SIGTERM):
        host = webtest.Host(tmp, "--interval", "100")
        t = Tricklers(host, 4)
        webtest.wait_for("the tricklers' first bytes", lambda: t.thread.is_alive())
        time.sleep(3)
        t0 = time.monotonic()
        host.proc.send_signal(sig)
        try:
            host.proc.wait(timeout=30)
            took = f"{time.monotonic() - t0:.2f} s, exit {host.proc.returncode}"
        except Exception:
            host.proc.kill()
            host.proc.wait()
            took = "over 30 s (killed)"
        t.end()
        print(f"  {signal.Signals(sig).name} during a trickle: ended in {took}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["headers", "chunked", "trickle", "flood", "stop", "all"])
    p.add_argument("--host", default=os.path.join(webtest.SOURCE, "build", "desk", "orvane-host"))
    p.add_argument("--tricklers", type=int, default=100)
    p.add_argument("--seconds", type=float, default=120)
    args = p.parse_args()
    os.environ["ORVANE_HOST"] = os.path.abspath(args.host)
    todo = ["headers", "chunked", "trickle", "flood", "stop"] if args.what == "all" else [args.what]
    with webtest.temp_dir() as tmp:
        for what in todo:
            print(what, flush=True)
            if what == "stop":
                stop(tmp, args)
                continue
            host = webtest.Host(tmp, "--interval", "100")
            try:
                {"headers": headers, "chunked": chunked, "trickle": trickle, "flood": flood}[what](host, args)
                print(f"  host alive after: {host.proc.poll() is None}; cycles completed "
                      f"{int(host.metric('orvane_unit_cycles_completed_total', data_id=258, slave=1) or 0)}, "
                      f"missed {int(host.metric('orvane_unit_cycles_missed_total', data_id=258, slave=1) or 0)}",
                      flush=True)
            finally:
                if host.proc.poll() is None:
                    host.proc.kill()
                    host.proc.wait()


if __name__ == "__main__":
    main()
