#!/usr/bin/python3
"""How long an event stream whose client has stopped reading keeps its slot:
for each client receive buffer and polling interval, an orvane-host of its
own, one client that opens /events and never reads, and the time from the
stream's opening to its drop being counted. Runs the cases side by side.

Usage: stream-stall-bench.py BUILD_DIR [--rcvbuf 4096,0,4194304]
       [--interval 100,30000] [--limit 150]   (0: the kernel's default buffer)"""

import argparse
import concurrent.futures
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webtest  # noqa: E402


def one_case(rcvbuf, interval, limit):
    with webtest.temp_dir() as tmp:
        host = webtest.Host(tmp, "--interval", str(interval))
        try:
            client = socket.socket()
            if rcvbuf:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            client.connect(("127.0.0.1", host.port))
            client.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode())
            webtest.wait_for("the stream to open", lambda: host.metric("orvane_http_event_clients") == 1)
            opened = time.monotonic()
            try:
                webtest.wait_for("the drop", lambda: host.metric("orvane_http_event_clients_dropped_total") == 1,
                                 timeout=limit, step=0.1)
                took = time.monotonic() - opened
            except AssertionError:
                took = None
            client.close()
            return took
        finally:
            host.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rcvbuf", default="4096,0,4194304")
    parser.add_argument("--interval", default="100,30000")
    parser.add_argument("--limit", type=float, default=150)
    args = parser.parse_args()
    os.environ.setdefault("ORVANE_HOST", os.path.join(args.build, "desk", "orvane-host"))
    cases = [(int(r), int(i)) for i in args.interval.split(",") for r in args.rcvbuf.split(",")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(cases), 6)) as pool:
        took = list(pool.map(lambda c: one_case(*c, args.limit), cases))
    print(f"{'client rcvbuf':>14} {'--interval':>10} {'freed after':>12}")
    for (rcvbuf, interval), t in zip(cases, took):
        shown = "default" if rcvbuf == 0 else f"{rcvbuf // 1024} KiB"
        print(f"{shown:>14} {interval:>10} {'not in %.0f s' % args.limit if t is None else '%.1f s' % t:>12}")


if __name__ == "__main__":
    main()
